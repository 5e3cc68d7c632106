#include "wayback.hpp"

#include <gtest/gtest.h>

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
  ASSERT_EQ(records->size(), 3u);
  const CdxRecord& first = (*records)[0];
  EXPECT_EQ(first.url, "http://a.example/cow.txt");
  EXPECT_EQ(first.timestamp, "20200101000000");
  EXPECT_EQ(first.status, "200");
  EXPECT_EQ(first.mime, "text/plain");
  EXPECT_EQ(first.source, RecordSource::Wayback);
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
    ASSERT_EQ(records.has_value(), c.parses) << c.body;
    if (records) {
      EXPECT_EQ(records->size(), c.records) << c.body;
    }
  }
}

TEST(WaybackAddresses, PiecesAreInsertedUnchanged) {
  EXPECT_EQ(wayback_cdx_url("http://wb.example"),
            "http://wb.example/cdx/search/cdx?url=*.*/cow.txt&output=json"
            "&fl=original,timestamp,statuscode,mimetype,digest&collapse=urlkey&limit=1000");
  EXPECT_EQ(wayback_capture_url("http://wb.example", "https://a.example/cow.txt?x=1&y",
                                "20200101000000"),
            "http://wb.example/web/20200101000000id_/https://a.example/cow.txt?x=1&y");
}

}  // namespace
}  // namespace herdscan
