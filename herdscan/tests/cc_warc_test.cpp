/*
 * Checks the steps that turn a Common Crawl index record into a page body: parsing the decimal
 * offset and length, forming the byte range, decoding the gzip member and cutting off the two
 * header blocks. Each step is tested alone on small inputs, and warc_record_body is tested as the
 * combination of the last two with the UTF-8 repair.
 */
#include "cc_warc.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "gzip.hpp"
#include "text.hpp"

namespace herdscan {
namespace {

// One gzip member holding `data`, as Common Crawl stores each record.
std::string gzip_member(std::string_view data) {
  z_stream s{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  EXPECT_EQ(deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // The buffer is at least deflateBound in size, so a single deflate call with Z_FINISH can
  // complete the stream.
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

TEST(ParseDecimalU64, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"1024", 1024},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_u64(c.text), c.value) << c.text;
}

// The end is offset + length - 1 and must fit in 64 bits: 2 + UINT64_MAX - 1 is one past the
// largest value, so no range results.
TEST(ByteRange, Table) {
  EXPECT_EQ(byte_range(1000, 500), "bytes=1000-1499");
  EXPECT_EQ(byte_range(0, 1), "bytes=0-0");
  EXPECT_EQ(byte_range(0, 0), std::nullopt);
  EXPECT_EQ(byte_range(UINT64_MAX, 1), "bytes=18446744073709551615-18446744073709551615");
  EXPECT_EQ(byte_range(UINT64_MAX, 2), std::nullopt);
  EXPECT_EQ(byte_range(2, UINT64_MAX), std::nullopt);
}

// The body starts after the second blank line, or after the first if there is only one; later
// separators belong to the body.
TEST(WarcBody, Table) {
  struct Case {
    std::string text, body;
  } cases[] = {
      {"WARC/1.0\r\nWARC-Type: response\r\n\r\nHTTP/1.1 200 OK\r\n\r\nmoo\r\n\r\n", "moo\r\n\r\n"},
      {"W\r\n\r\nH\r\n\r\nbody\r\n\r\nwith\r\n\r\nseparators", "body\r\n\r\nwith\r\n\r\nseparators"},
      {"head\r\n\r\nrest", "rest"},
      {"head\r\n\r\n", ""},
      {"no separator\nat all", "no separator\nat all"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(warc_body(c.text), c.body) << c.text;
}

TEST(WarcRecordBody, DecodesTheFirstMemberOrUsesTheBytes) {
  const std::string record = "WARC/1.0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n(__)\r\n\r\n";
  EXPECT_EQ(warc_record_body(gzip_member(record)), "(__)\r\n\r\n");
  EXPECT_EQ(warc_record_body(gzip_member(record) + gzip_member("W\r\n\r\nH\r\n\r\nsecond")),
            "(__)\r\n\r\n")
      << "only the first member is decoded";
  EXPECT_EQ(warc_record_body(record), "(__)\r\n\r\n") << "not gzip: used as it is";
  // Twenty bytes cover the ten-byte gzip header and only the start of the compressed data.
  const std::string truncated = gzip_member(record).substr(0, 20);
  EXPECT_EQ(warc_record_body(truncated), warc_body(utf8_lossy(truncated)))
      << "a truncated member is used undecoded";
  EXPECT_EQ(warc_record_body(""), "");
  // The byte 0xFF is never valid in UTF-8, so it comes out as U+FFFD.
  EXPECT_EQ(warc_record_body(gzip_member("a\r\n\r\nb\r\n\r\n\xFF")), "\xEF\xBF\xBD");
}

// The limit is inclusive: output of exactly 1 << 20 bytes passes, and one byte less room gives
// nothing rather than a shortened text.
TEST(GunzipFirstMember, BoundsTheOutput) {
  const std::string big(1 << 20, 'm');
  EXPECT_EQ(gunzip_first_member(gzip_member(big), 1 << 20), big);
  EXPECT_EQ(gunzip_first_member(gzip_member(big), (1 << 20) - 1), std::nullopt);
  EXPECT_EQ(gunzip_first_member("\x1f\x8b garbage", 100), std::nullopt);
}

}  // namespace
}  // namespace herdscan
