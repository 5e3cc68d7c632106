/*
 * Feeds JSON text to read_wayback_answer and checks the CdxRecord values or the error that comes
 * back, then checks the two functions that build addresses. The first row is skipped as a header,
 * a row of fewer than four cells is dropped, and cells after the fourth are ignored. A cell that
 * is not a string fails the whole answer, not just its row. One test takes strict_json::parse_as
 * as its reference for records and messages alike.
 */
#include "wayback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace herdscan {
namespace {

TEST(ReadWaybackAnswer, RowsBecomeWaybackRecords) {
  const auto records = read_wayback_answer(
      R"([["original","timestamp","statuscode","mimetype","digest"],)"
      R"(["http://a.example/cow.txt","20200101000000","200","text/plain","D1"],)"
      R"(["http://b.example/cow.txt","20210101000000","404","text/html"],)"  // four: used
      R"(["http://c.example/cow.txt","2021","200"],)"                        // three: dropped
      R"(["http://a.example/cow.txt","20220101000000","200","text/plain","D2","extra"]])");
  ASSERT_TRUE(records) << records.error().message();
  // Four rows follow the header and the one with three cells is dropped, which leaves three.
  ASSERT_EQ(records->size(), 3u);
  const CdxRecord& first = (*records)[0];
  EXPECT_EQ(first.url, "http://a.example/cow.txt");
  EXPECT_EQ(first.timestamp, "20200101000000");
  EXPECT_EQ(first.status, "200");
  EXPECT_EQ(first.mime, "text/plain");
  EXPECT_EQ(first.source, RecordSource::Wayback);
  // A row has no cell for these three, so they must stay unset.
  EXPECT_FALSE(first.filename || first.offset || first.length);
  EXPECT_EQ((*records)[1].status, "404");
  EXPECT_EQ((*records)[2].timestamp, "20220101000000") << "rows are not merged here";
}

TEST(ReadWaybackAnswer, Table) {
  struct Case {
    const char* body;
    bool parses;
    std::size_t records;
  } cases[] = {
      {"[]", true, 0},
      {R"([["original","timestamp","statuscode","mimetype","digest"]])", true, 0},
      {R"([["whatever header"],["u","t","s","m"]])", true, 1},  // the header is not checked
      {R"([["h"],["u",null,"200","m"]])", false, 0},            // a null cell
      {R"([["h"],["u",20200101,"200","m"]])", false, 0},        // a numeric cell
      {R"([["h"],"row"])", false, 0},
      {R"({"rows":[]})", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    const auto records = read_wayback_answer(c.body);
    // A mismatch here ends the whole test, so the later cases do not run; the streamed body tells
    // which case it was.
    ASSERT_EQ(records.has_value(), c.parses) << c.body;
    if (records) {
      EXPECT_EQ(records->size(), c.records) << c.body;
    }
  }
}

// Regression: the answer was read into a whole JSON tree first (a 60 MB answer of ["a"] rows
// peaked at 2.35 GB). The row-at-a-time reader must give what reading the tree gave: the same
// records, and the same message for the first fault.
TEST(ReadWaybackAnswer, RowReaderAgreesWithReadingTheWholeTree) {
  const char* bodies[] = {
      "[]",
      R"([["h"],["u","t","s","m","d","extra"],["u2","t2","s2"],["u3","t3","s3","m3"]])",
      R"([["h"],["u",null,"200","m"]])",
      R"([["h"],["u","t","s","m"],[1]])",
      R"([["h"],"row",["a","b","c","d"]])",
      R"([1,["a","b","c","d"]])",
      R"([["h"],{"a":"b"}])",
      R"([["h"],[["x"]]])",
      R"([["h"],[{"k":"v"},"b"]])",
      R"([["h"],["a",1.5]])",
      R"([["h"],["a",true]])",
      R"([["h"],["a",-1]])",
      R"({"rows":[]})",
      R"("text")",
      "null",
      "",
      "[",
      R"([["h"],[null]] x)",
      R"([["h"],[null],)",  // a syntax error after a kind error: the syntax error wins
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]"
      "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
      "[[\"\xFF\"]]",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // The reference accepts only an array of arrays of strings, so a null, a number or an object
    // makes it fail with the message the reader has to match.
    const auto tree = strict_json::parse_as<std::vector<std::vector<std::string>>>(body);
    const auto records = read_wayback_answer(body);
    ASSERT_EQ(records.has_value(), tree.has_value());
    if (!tree) {
      EXPECT_EQ(records.error().message(), tree.error().message());
      // Both sides failed with the same message, so there are no records to compare.
      continue;
    }
    std::vector<std::vector<std::string>> kept;
    // Applies the reader's row rules to the tree: index 0 is the header, and longer rows are cut
    // to four cells. In the second body the six-cell row is kept as u, t, s, m, the three-cell row
    // goes, and two rows remain.
    for (std::size_t i = 1; i < tree->size(); ++i) {
      if ((*tree)[i].size() >= 4) kept.push_back({(*tree)[i].begin(), (*tree)[i].begin() + 4});
    }
    ASSERT_EQ(records->size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const CdxRecord& r = (*records)[i];
      // The parentheses around the vector keep the commas in its braces from splitting the macro's
      // arguments.
      EXPECT_EQ((std::vector<std::string>{*r.url, *r.timestamp, *r.status, *r.mime}), kept[i]);
    }
  }
}

TEST(ReadWaybackAnswer, KeepsNoMoreCapturesThanTheQueryAskedFor) {
  // The outer array is left open so that rows can be appended; whoever finishes the text must add
  // the closing bracket.
  std::string body = R"([["h"])";
  for (std::size_t i = 0; i < kWaybackMaxCaptures + 5; ++i) body += R"(,["u","t","s","m"])";
  // This faulty row lies five rows past the limit, so it is noticed only if the reader goes on
  // checking after it stops keeping records.
  body += R"(,["u",null]])";
  const auto spoiled = read_wayback_answer(body);
  ASSERT_FALSE(spoiled.has_value()) << "rows past the limit are still checked";
  // Cuts off exactly what was appended for the faulty row, so the two literals must stay the same.
  // The outer closing bracket goes with it and is put back next.
  body.resize(body.size() - std::string(R"(,["u",null]])").size());
  body += "]";
  const auto records = read_wayback_answer(body);
  ASSERT_TRUE(records.has_value()) << records.error().message();
  EXPECT_EQ(records->size(), kWaybackMaxCaptures);
}

TEST(WaybackAddresses, PiecesAreInsertedUnchanged) {
  EXPECT_EQ(wayback_cdx_url("http://wb.example"),
            "http://wb.example/cdx/search/cdx?url=*.*/cow.txt&output=json"
            "&fl=original,timestamp,statuscode,mimetype,digest&collapse=urlkey&limit=1000");
  // The captured address keeps its own ? and & unescaped.
  EXPECT_EQ(
      wayback_capture_url("http://wb.example", "https://a.example/cow.txt?x=1&y", "20200101000000"),
      "http://wb.example/web/20200101000000id_/https://a.example/cow.txt?x=1&y");
}

}  // namespace
}  // namespace herdscan
