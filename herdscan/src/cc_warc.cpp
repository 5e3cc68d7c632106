// Byte-range retrieval of Common Crawl WARC records.
#include "cc_warc.hpp"

#include <fmt/format.h>

#include <limits>

#include "gzip.hpp"
#include "text.hpp"

namespace herdscan {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> byte_range(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return std::nullopt;
  if (offset > std::numeric_limits<std::uint64_t>::max() - (length - 1)) return std::nullopt;
  return fmt::format("bytes={}-{}", offset, offset + (length - 1));
}

std::string_view warc_body(std::string_view record_text) {
  constexpr std::string_view kSeparator = "\r\n\r\n";
  const auto first = record_text.find(kSeparator);
  if (first == std::string_view::npos) return record_text;
  const std::string_view rest = record_text.substr(first + kSeparator.size());
  const auto second = rest.find(kSeparator);
  if (second == std::string_view::npos) return rest;
  return rest.substr(second + kSeparator.size());
}

std::string warc_record_body(std::string_view downloaded) {
  // The bound stops a small record from expanding without end; past it the bytes are used
  // undecoded, like any other record that does not decode.
  const auto decoded = gunzip_first_member(downloaded, kMaxBodyBytes);
  const std::string text = utf8_lossy(decoded ? std::string_view(*decoded) : downloaded);
  return std::string(warc_body(text));
}

std::optional<std::string> fetch_from_cc_warc(HttpClient& client, std::string_view cc_data_base,
                                              const CdxRecord& record) {
  if (!record.filename || !record.offset || !record.length) return std::nullopt;
  const auto offset = parse_decimal_u64(*record.offset);
  const auto length = parse_decimal_u64(*record.length);
  if (!offset || !length) return std::nullopt;
  // A range past 2^64 - 1 cannot be asked for; the record is treated as unfetchable.
  const auto range = byte_range(*offset, *length);
  if (!range) return std::nullopt;

  RequestOptions options;
  options.headers.emplace_back("Range", *range);
  auto response = client.get(fmt::format("{}/{}", cc_data_base, *record.filename), options);
  if (!response) return std::nullopt;
  if (response->status != 200 && response->status != 206) return std::nullopt;
  return warc_record_body(response->body);
}

}  // namespace herdscan
