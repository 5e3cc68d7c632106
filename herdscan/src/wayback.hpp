// The Wayback Machine: its CDX search for cow.txt captures and the retrieval of one capture.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "body_digest.hpp"
#include "cdx_record.hpp"
#include "http_client.hpp"

namespace herdscan {

inline constexpr std::chrono::milliseconds kWaybackCdxTimeout{60000};
inline constexpr std::chrono::milliseconds kWaybackCaptureTimeout{30000};

// The fixed CDX query address.
std::string wayback_cdx_url(std::string_view wayback_base);

// The query asks for at most this many captures; rows past it are checked but not used.
inline constexpr std::size_t kWaybackMaxCaptures = 1000;

// Reads a CDX answer: a JSON array of arrays of strings whose first row is a header. Rows
// of four or more columns (original, timestamp, statuscode, mimetype[, digest]) become
// records tagged Wayback, up to kWaybackMaxCaptures; shorter rows are dropped. Read row by
// row: memory holds the records, not a tree of the document.
std::expected<std::vector<CdxRecord>, strict_json::Error> read_wayback_answer(
    std::string_view body);

// Queries the CDX server once. Never fails: failures print a warning to `out` and give an
// empty list.
std::vector<CdxRecord> search_wayback_cdx(HttpClient& client, std::string_view wayback_base,
                                          std::ostream& out);

// The address of a capture as the archive stored it: base + "/web/" + timestamp + "id_/" +
// url, the pieces inserted unchanged.
std::string wayback_capture_url(std::string_view wayback_base, std::string_view url,
                                std::string_view timestamp);

// The capture's body as text, or nothing on any failure. Prints nothing.
std::optional<std::string> fetch_from_wayback(HttpClient& client, std::string_view wayback_base,
                                              std::string_view url, std::string_view timestamp);

// As fetch_from_wayback, but the body is digested while it downloads instead of returned.
std::optional<BodyDigest> digest_from_wayback(HttpClient& client, std::string_view wayback_base,
                                              std::string_view url, std::string_view timestamp);

}  // namespace herdscan
