// The streamed digest of a candidate body against the whole-text functions it stands in for:
// normalize, sha256_hex, is_blank, utf8_lossy and warc_record_body, with the input cut into
// pieces at every position.
#include "body_digest.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "cc_warc.hpp"
#include "text.hpp"

namespace herdscan {
namespace {

BodyDigest expected_digest(std::string_view text) {
  const std::string norm = normalize(text);
  BodyDigest d;
  d.blank = is_blank(text);
  d.normalized_sha256 = sha256_hex(norm);
  if (norm.size() <= kSimilarityLimit) d.normalized = norm;
  return d;
}

std::string gzip_member(std::string_view data) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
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

const std::vector<std::string> kTexts = {
    "",
    "\n\n \t\r\n",
    "  cow\n",
    "\n\n  (__)\r\n  (oo) \t\n\n\n /--\\/ \n\n",
    "a\rb\r\n\r\nc\v\f",
    "x \xC2\xA0\n\xE3\x80\x80",
    "\xE3\x80\x80\n\xC2\xA0 \n",
    "trailing\n\n\n",
    "one\n \n\ttwo",
};

TEST(BodyDigester, AgreesWithTheWholeTextFunctionsAtEveryCut) {
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const BodyDigest expected = expected_digest(text);
    EXPECT_EQ(digest_text(text), expected);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      // Pieces end on character boundaries (the UTF-8 repair before it sees to that).
      if (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) continue;
      BodyDigester d;
      d.write(std::string_view(text).substr(0, cut));
      d.write(std::string_view(text).substr(cut));
      EXPECT_EQ(d.finish(), expected) << cut;
    }
  }
}

// White space runs past the similarity limit are hashed, not held; the verdict stays exact.
TEST(BodyDigester, AgreesOnTextsPastTheSimilarityLimit) {
  const std::string cow = "  (__)\n  (oo)\n";
  const std::vector<std::string> texts = {
      std::string(300000, ' ') + "\n" + cow,             // dropped: a blank first line
      "x" + std::string(150000, ' ') + "y\n",            // kept: inner space
      "x" + std::string(150000, '\t') + "\n\n\n" + cow,  // trailing space of a line
      "x\n" + std::string(120000, '\n') + "y",           // inner empty lines
      std::string(99999, 'a'),
      std::string(100000, 'a') + " \n",
      std::string(100001, 'a'),
  };
  for (const std::string& text : texts) {
    const BodyDigest expected = expected_digest(text);
    BodyDigester d;
    for (std::size_t i = 0; i < text.size(); i += 7777)
      d.write(std::string_view(text).substr(i, 7777));
    EXPECT_EQ(d.finish(), expected) << text.size();
  }
  const CowComparison streamed =
      compare_digest(cow, sha256_hex(normalize(cow)), digest_text(texts[0]));
  const CowComparison whole = compare_cows(cow, texts[0]);
  EXPECT_TRUE(streamed.exact && whole.exact);
}

TEST(Utf8LossyStream, AgreesWithUtf8LossyAtEveryCut) {
  const std::string bytes =
      "ok\xC3\xA9\xE2\x82\xAC\xF0\x9F\x90\x84\xFF\xC3\xE2\x82\xF0\x9F\x90\xED\xA0\x80\xC0\xAFz\xF4";
  const std::string expected = utf8_lossy(bytes);
  for (std::size_t a = 0; a <= bytes.size(); ++a) {
    for (std::size_t b = a; b <= bytes.size(); ++b) {
      Utf8LossyStream stream;
      std::string out;
      stream.feed(std::string_view(bytes).substr(0, a), out);
      stream.feed(std::string_view(bytes).substr(a, b - a), out);
      stream.feed(std::string_view(bytes).substr(b), out);
      stream.finish(out);
      ASSERT_EQ(out, expected) << a << " " << b;
    }
  }
}

// Regression: a record decoding to far more than its size was held whole, three times over as
// text (1.84 GB for 255 MiB of 0xFF). The streamed digest must give what the whole text gives,
// for every way a record can decode.
TEST(WarcRecordDigester, AgreesWithWarcRecordBodyAtEveryCut) {
  const std::string record =
      "WARC/1.0\r\nX: y\r\n\r\nHTTP/1.1 200\r\n\r\n (__)\r\n\xFF (oo)\r\n\r\n";
  const std::string member = gzip_member(record);
  std::vector<std::string> inputs = {
      member,
      member + gzip_member("W\r\n\r\nignored"),
      record,                               // not gzip: used as it is
      member.substr(0, member.size() - 5),  // cut off: used undecoded
      "",
      gzip_member("only\r\n\r\none separator \r\n"),
      gzip_member("no separator\xC3"),
      gzip_member("\r\n\r\n\r\n\r\n\r\n"),
  };
  std::string corrupt = member;
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
  inputs.push_back(corrupt);
  for (const std::string& input : inputs) {
    SCOPED_TRACE(testing::PrintToString(input));
    const BodyDigest expected = expected_digest(warc_record_body(input));
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      WarcRecordDigester d;
      d.write(std::string_view(input).substr(0, cut));
      d.write(std::string_view(input).substr(cut));
      ASSERT_EQ(d.finish(), expected) << cut;
    }
  }
  // Large: 8 MiB of 0xFF in a member of a few kilobytes, in download-sized pieces.
  const std::string big = gzip_member("W\r\n\r\nH\r\n\r\n" + std::string(8u << 20, '\xFF'));
  WarcRecordDigester d;
  for (std::size_t i = 0; i < big.size(); i += 16384)
    d.write(std::string_view(big).substr(i, 16384));
  EXPECT_EQ(d.finish(), expected_digest(warc_record_body(big)));
}

}  // namespace
}  // namespace herdscan
