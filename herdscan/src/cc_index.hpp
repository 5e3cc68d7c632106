// Common Crawl: the collection list and each collection's CDX index.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cdx_record.hpp"
#include "http_client.hpp"

namespace herdscan {

inline constexpr std::chrono::milliseconds kCdxQueryTimeout{30000};
// A query asks for at most this many captures; lines past them are not read.
inline constexpr std::size_t kCcMaxCaptures = 500;
// The collection list is read into a tree (tens of times its size); real lists are some tens
// of kilobytes.
inline constexpr std::size_t kMaxCollectionListBytes = 1u << 20;

// A failure that stops the run: `message` is the program's, `description` the cause's.
struct FatalError {
  std::string message;
  std::string description;
};

// Reads the collection list (a JSON array of objects with a text "id"; other keys skipped).
std::expected<std::vector<CcIndex>, strict_json::Error> read_collection_list(std::string_view body);

// Reads one CDX line (one JSON object) into a record with `source` absent; nothing when the
// line is blank or not a readable record.
std::optional<CdxRecord> read_cdx_line(std::string_view line);

// Every readable record of a CDX answer, in line order, up to kCcMaxCaptures. Lines end at
// "\n" with an optional "\r" before it; an empty remainder after the last line end is not a
// line. Lines longer than 64 KiB are not readable.
std::vector<CdxRecord> read_cdx_lines(std::string_view body);

// The CDX query address of one collection; the identifier is inserted unchanged.
std::string cdx_query_url(std::string_view cc_index_base, std::string_view index_id);

// Fetches and reads the collection list, printing its progress lines to `out`; keeps the
// first `latest` entries when given. Any failure stops the run.
std::expected<std::vector<CcIndex>, FatalError> get_cc_indices(HttpClient& client,
                                                               std::string_view cc_index_base,
                                                               std::optional<std::uint64_t> latest,
                                                               std::ostream& out);

// Queries one collection's index for cow.txt captures. Never fails: a failed request prints
// a warning to `out` and gives an empty list; 404 and unreadable bodies give an empty list.
std::vector<CdxRecord> search_cdx_index(HttpClient& client, std::string_view cc_index_base,
                                        std::string_view index_id, std::ostream& out);

}  // namespace herdscan
