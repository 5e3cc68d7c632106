// Common Crawl: one capture's WARC record, fetched by byte range and cut down to its body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "body_digest.hpp"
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

// warc_body over a text that arrives in pieces, each piece digested as it passes: finish()
// gives digest_text(warc_body(whole text)). Holds three bytes of the text and three digests.
class WarcBodyDigester {
 public:
  void write(std::string_view text);
  BodyDigest finish();

 private:
  int separators_ = 0;  // "\r\n\r\n" found so far, counting up to two
  std::string tail_;    // the last bytes (at most three) since the last separator
  std::optional<BodyDigester> whole_ = BodyDigester();        // used if no separator
  std::optional<BodyDigester> after_first_ = BodyDigester();  // used if only one
  BodyDigester after_second_;
};

// warc_record_body over downloaded bytes that arrive in pieces, digested as they pass:
// finish() gives digest_text(warc_record_body(all the bytes)), in bounded memory. The gzip
// member and the bytes unchanged are followed side by side until the member has decoded.
class WarcRecordDigester {
 public:
  WarcRecordDigester();
  WarcRecordDigester(const WarcRecordDigester&) = delete;
  WarcRecordDigester& operator=(const WarcRecordDigester&) = delete;
  ~WarcRecordDigester();

  void write(std::string_view downloaded);
  BodyDigest finish();

 private:
  enum class Gzip { decoding, done, failed };
  void inflate_piece(std::string_view downloaded);

  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
  Gzip gzip_ = Gzip::decoding;
  std::uint64_t decoded_bytes_ = 0;
  Utf8LossyStream decoded_text_;
  WarcBodyDigester decoded_body_;
  Utf8LossyStream raw_text_;
  WarcBodyDigester raw_body_;
  std::string text_;  // decoded piece, reused
};

// As fetch_from_cc_warc, but the body is digested while it downloads instead of returned.
std::optional<BodyDigest> digest_from_cc_warc(HttpClient& client, std::string_view cc_data_base,
                                              const CdxRecord& record);

}  // namespace herdscan
