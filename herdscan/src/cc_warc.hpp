// Common Crawl: one capture's WARC record, fetched by byte range and cut down to its body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cdx_record.hpp"
#include "http_client.hpp"

namespace herdscan {

// A strict unsigned 64-bit decimal: ASCII digits with at most one leading "+", nothing else.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// The Range value for `length` bytes from `offset`: "bytes=<first>-<last>". Nothing when the
// length is 0 or the last byte's position passes 2^64 - 1.
std::optional<std::string> byte_range(std::uint64_t offset, std::uint64_t length);

// The archived body in a decompressed WARC record: the text after the second "\r\n\r\n"
// (WARC head, then HTTP head), after the only one when there is one, or the whole text.
std::string_view warc_body(std::string_view record_text);

// Decodes a downloaded record: the first gzip member (or the bytes unchanged when they are
// not gzip), as UTF-8 with invalid sequences replaced, cut by warc_body.
std::string warc_record_body(std::string_view downloaded);

// Fetches the record of a Common Crawl capture and returns its archived body; nothing when
// the record has no usable file name, offset or length, or the request fails. Prints nothing.
std::optional<std::string> fetch_from_cc_warc(HttpClient& client, std::string_view cc_data_base,
                                              const CdxRecord& record);

}  // namespace herdscan
