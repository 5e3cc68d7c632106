// Every text of the console report. Each function returns its lines with their line ends
// ("\n"), except the two progress texts that the found-count text completes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace herdscan {

// One entry of the results block.
struct Match {
  std::string url;
  double similarity = 0.0;  // 0.0 to 1.0
  bool exact = false;
};

namespace report {

// A similarity as a percentage with one decimal: 0.875 -> "87.5", 0.9999 -> "100.0".
std::string percentage(double similarity);

// An archive's text as it may be printed: every control character is shown escaped, so that
// no archive can move the cursor, clear the screen or retitle the terminal. C0 controls and
// DEL become "\x" and two lower-case hexadecimal digits ("\x1b"), C1 controls (U+0080 to
// U+009F) "\u" and four ("\u009b"); everything else, any other byte included, is unchanged.
// The report functions below apply it to every archive text they are given.
std::string shown(std::string_view text);

std::string banner();
std::string invalid_sources();
std::string sources(std::string_view sources);
std::string reference_fingerprint(std::string_view fingerprint);  // hash line, size line
std::string reference_size(std::uint64_t bytes);
std::string search_progress(std::size_t number, std::size_t total, std::string_view index_id);
std::string found_count(std::size_t count);
std::string wayback_progress();
std::string unique_total(std::size_t count);
std::string nothing_found();
std::string listing_header();
std::string listing_entry(std::string_view url, const std::string* status,
                          const std::string* timestamp, const std::string* mime);
std::string comparison_header();
std::string own_site_skip(std::string_view url);
std::string status_skip(std::string_view url, std::string_view status);
std::string fetch(std::string_view url, std::string_view source_name);
std::string exact_match(std::string_view fetch_method);
std::string close_match(double similarity, std::string_view fetch_method);
std::string different_cow(double similarity);
std::string no_content();
std::string results(const std::vector<Match>& matches);

}  // namespace report
}  // namespace herdscan
