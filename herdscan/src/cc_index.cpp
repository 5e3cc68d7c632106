// Common Crawl collection discovery and CDX search.
#include "cc_index.hpp"

#include <fmt/format.h>

#include "report.hpp"

namespace herdscan {
namespace {

// Bounds for one CDX line; real lines are a few hundred bytes. A line's tree takes some tens of
// times its size, so the bound keeps that small.
constexpr strict_json::Limits kCdxLineLimits{.max_bytes = 64u << 10, .max_depth = 8};

// These four are the only white space JSON allows between tokens; vertical tab and form feed are
// left to the caller below.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An empty line counts as blank, since the loop then has nothing to reject.
bool is_blank_line(std::string_view line) {
  for (char c : line)
    if (!is_json_space(c) && c != '\v' && c != '\f') return false;
  return true;
}

}  // namespace

std::expected<std::vector<CcIndex>, strict_json::Error> read_collection_list(
    std::string_view body) {
  return strict_json::parse_as<std::vector<CcIndex>>(body);
}

// Blank, oversized and malformed lines all give nullopt, so a bad line costs its own record and
// not the rest of the answer.
std::optional<CdxRecord> read_cdx_line(std::string_view line) {
  if (is_blank_line(line)) return std::nullopt;
  auto record = strict_json::parse_as<CdxRecord>(line, kCdxLineLimits);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::vector<CdxRecord> read_cdx_lines(std::string_view body) {
  std::vector<CdxRecord> records;
  while (!body.empty()) {
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // For "a\nb" the first pass takes "a" and leaves "b"; the second finds no line end, takes all
    // of "b" and empties body, which ends the loop. A final "\n" leaves an empty rest, so it adds
    // no extra line.
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto record = read_cdx_line(line)) records.push_back(std::move(*record));
    // The cap counts records kept, not lines read, so skipped lines don't use it up.
    if (records.size() >= kCcMaxCaptures) break;
  }
  return records;
}

std::string cdx_query_url(std::string_view cc_index_base, std::string_view index_id) {
  return fmt::format("{}/{}-index?url=*.*/cow.txt&output=json&limit=500", cc_index_base, index_id);
}

std::expected<std::vector<CcIndex>, FatalError> get_cc_indices(HttpClient& client,
                                                               std::string_view cc_index_base,
                                                               std::optional<std::uint64_t> latest,
                                                               std::ostream& out) {
  out << "[*] Fetching Common Crawl index list...\n";
  RequestOptions list_options;
  list_options.max_body_bytes = kMaxCollectionListBytes;
  auto response = client.get(fmt::format("{}/collinfo.json", cc_index_base), list_options);
  if (!response) {
    // Only a failed request is reported as a fetch failure; the other error kinds share the parse
    // message.
    if (response.error().kind == HttpError::Kind::request)
      return std::unexpected(
          FatalError{"failed to fetch CC index list", response.error().description});
    return std::unexpected(
        FatalError{"failed to parse CC index list", response.error().description});
  }
  // The status is not looked at: an error page fails as a body that is not a collection list.
  auto indices = read_collection_list(response->body);
  if (!indices)
    return std::unexpected(FatalError{"failed to parse CC index list", indices.error().message()});

  out << "    Found " << indices->size() << " crawl indices\n";
  if (latest) {
    // Keeps the front of the list, so "latest" relies on the answer naming the newest crawl first.
    // With 3 indices, 2 keeps the first two and 5 keeps all three. Comparing before the cast means
    // the narrowed value is below size() and cannot be truncated.
    if (*latest < indices->size()) indices->resize(static_cast<std::size_t>(*latest));
    out << "    Using latest " << *latest << ": ";
    for (std::size_t i = 0; i < indices->size(); ++i)
      out << (i ? ", " : "") << report::shown((*indices)[i].id);
    out << "\n";
  }
  return std::move(*indices);
}

// Failure is not fatal here, unlike in get_cc_indices: the caller gets an empty vector, the same
// as for a collection without captures.
std::vector<CdxRecord> search_cdx_index(HttpClient& client, std::string_view cc_index_base,
                                        std::string_view index_id, std::ostream& out) {
  RequestOptions options;
  options.timeout = kCdxQueryTimeout;
  options.max_body_bytes = kMaxIndexAnswerBytes;
  auto response = client.get(cdx_query_url(cc_index_base, index_id), options);
  if (!response) {
    if (response.error().kind == HttpError::Kind::request)
      out << "    [!] Error querying " << report::shown(index_id) << ": "
          << report::shown(response.error().description) << "\n";
    return {};
  }
  // Common Crawl answers 404 for a collection without captures of the pattern.
  if (response->status == 404) return {};
  const std::string text = body_text(*response);
  // Swapping with a temporary frees the raw body's buffer, which clear() need not do, so it isn't
  // held while the records are built; text is a separate string and stays valid.
  std::string().swap(response->body);
  return read_cdx_lines(text);
}

}  // namespace herdscan
