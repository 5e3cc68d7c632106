// The console report's texts, byte for byte.
#include "report.hpp"

#include <fmt/format.h>

namespace herdscan::report {
namespace {

// Both rules carry their own line end, so the texts below join them directly to the titles.
const std::string kEqualsRule = std::string(60, '=') + "\n";
const std::string kDashRule = std::string(60, '-') + "\n";

// Null means the record lacks the field and gives "?"; a field that is present but empty stays
// empty.
std::string or_question_mark(const std::string* value) {
  return value != nullptr ? shown(*value) : std::string("?");
}

}  // namespace

std::string shown(std::string_view text) {
  // UTF-8 encodes U+0080 to U+009F as 0xC2 followed by a byte equal to the code point. The size
  // test keeps a lone 0xC2 at the end of the text from reading past it; such a byte is copied
  // unchanged.
  const auto is_c1_at = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(text[i + 1]) <= 0x9F;
  };
  std::string out;
  // Only a lower bound, as escapes lengthen the text: one ESC byte becomes the four characters
  // "\x1b".
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Line feed and tab are escaped too, so a URL holding a line feed prints "\x0a" and cannot
    // start a forged report line.
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else if (is_c1_at(i)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      // Steps over the second byte of the pair, which would otherwise be copied raw after its
      // escape.
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string percentage(double similarity) { return fmt::format("{:.1f}", similarity * 100.0); }

std::string banner() {
  return kEqualsRule + "  Herdscan -- powered by Common Crawl + Wayback Machine\n" + kEqualsRule +
         "\n";
}

std::string invalid_sources() {
  return "[!] Invalid --sources value. Use 'cc', 'wayback', or 'all'.\n";
}

std::string sources(std::string_view sources) { return fmt::format("[*] Sources: {}\n", sources); }

std::string reference_fingerprint(std::string_view fingerprint) {
  // Shortened for the reader only; comparisons use the full hash. A hash of fewer than 16
  // characters would be printed whole.
  return fmt::format("    Reference cow hash: {}...\n", fingerprint.substr(0, 16));
}

std::string reference_size(std::uint64_t bytes) {
  return fmt::format("    Reference cow size: {} bytes\n", bytes);
}

std::string search_progress(std::size_t number, std::size_t total, std::string_view index_id) {
  return fmt::format("[{}/{}] Searching {}... ", number, total, shown(index_id));
}

std::string found_count(std::size_t count) { return fmt::format("found {} URL(s)\n", count); }

std::string wayback_progress() { return "[*] Searching Wayback Machine CDX... "; }

std::string unique_total(std::size_t count) {
  return fmt::format("[*] Total unique cow.txt URLs found: {}\n", count);
}

std::string nothing_found() { return "No cow.txt files found. Moo.\n"; }

std::string listing_header() { return kDashRule + "  Discovered cow.txt URLs:\n" + kDashRule; }

// The optional fields come as pointers so that an absent one can be told from an empty one. The
// timestamp is printed as recorded, not reformatted as a date.
std::string listing_entry(std::string_view url, const std::string* status,
                          const std::string* timestamp, const std::string* mime) {
  return fmt::format("  [{}] {}\n        crawled: {}  mime: {}\n", or_question_mark(status),
                     shown(url), or_question_mark(timestamp), or_question_mark(mime));
}

std::string comparison_header() {
  return kDashRule + "  Fetching and comparing against reference cow...\n" + kDashRule + "\n";
}

std::string own_site_skip(std::string_view url) {
  return fmt::format("  [skip] {} (that's us)\n", shown(url));
}

std::string status_skip(std::string_view url, std::string_view status) {
  return fmt::format("  [skip] {} (status {})\n", shown(url), shown(status));
}

// The source name skips the escaping because run.cpp passes one of its own fixed tags, not archive
// text. The same goes for the fetch method in the match lines.
std::string fetch(std::string_view url, std::string_view source_name) {
  return fmt::format("  [fetch] {} [{}]\n", shown(url), source_name);
}

std::string exact_match(std::string_view fetch_method) {
  return fmt::format("        >>> EXACT MATCH (via {})\n", fetch_method);
}

std::string close_match(double similarity, std::string_view fetch_method) {
  return fmt::format("        >>> Close match: similarity={}% (via {})\n", percentage(similarity),
                     fetch_method);
}

std::string different_cow(double similarity) {
  return fmt::format("        [x] Different cow (similarity={}%)\n", percentage(similarity));
}

std::string no_content() { return "        [!] Could not retrieve content\n"; }

// Lists matches in the order given, without sorting by similarity.
std::string results(const std::vector<Match>& matches) {
  std::string text = "\n" + kEqualsRule + "  Results\n" + kEqualsRule;
  if (matches.empty()) {
    text += "  No matching cows found. Your cow is one of a kind.\n";
  } else {
    text += fmt::format("  Found {} matching cow(s)!\n", matches.size());
    for (const auto& m : matches) {
      // The label follows the exact flag, not the number: a close match of 0.9996 is listed as
      // "[100.0%]", not "[EXACT]".
      text += m.exact ? fmt::format("  [EXACT] {}\n", shown(m.url))
                      : fmt::format("  [{}%] {}\n", percentage(m.similarity), shown(m.url));
    }
  }
  return text + "\n";
}

}  // namespace herdscan::report
