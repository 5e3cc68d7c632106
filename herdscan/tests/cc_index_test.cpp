/*
 * Checks how Common Crawl index answers are read, using literal text and no network. Capture
 * answers hold one JSON object per line, and a line that cannot be read is dropped without harming
 * its neighbours. The collection list is a single JSON document, so one bad element fails the
 * whole list with an error that names the cause. The last test pins the query address.
 */
#include "cc_index.hpp"

#include <gtest/gtest.h>

namespace herdscan {
namespace {

TEST(ReadCdxLine, ReadsListedKeysAndSkipsTheRest) {
  // The adjacent raw strings join into one line. The array under "languages" shows that an
  // unlisted key may hold a value of any kind, while the listed ones must be strings.
  const auto record = read_cdx_line(
      R"({"urlkey":"org,example)/cow.txt","timestamp":"20240101000000","url":"http://example.org/cow.txt",)"
      R"("mime":"text/plain","status":"200","digest":"X","length":"512","offset":"1024",)"
      R"("filename":"crawl-data/a.warc.gz","source":"wayback","languages":["eng"]})");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->url, "http://example.org/cow.txt");
  EXPECT_EQ(record->status, "200");
  EXPECT_EQ(record->timestamp, "20240101000000");
  EXPECT_EQ(record->mime, "text/plain");
  EXPECT_EQ(record->filename, "crawl-data/a.warc.gz");
  EXPECT_EQ(record->offset, "1024");
  EXPECT_EQ(record->length, "512");
  EXPECT_FALSE(record->source) << "a \"source\" key in the answer is never read";
}

// Strictness applies to listed keys only: a wrong type or a repeat makes the line unreadable,
// whereas null or absence just leaves the field empty.
TEST(ReadCdxLine, Table) {
  struct Case {
    const char* line;
    bool readable;
  } cases[] = {
      {R"({})", true},                                   // every field absent
      {R"({"url":null,"status":null})", true},           // null means absent
      {R"({"url":"u","filename":"f"})", true},
      {R"(  {"url":"u"}  )", true},                      // white space around the object
      {R"({"url":"u","status":200})", false},            // status must be a string
      {R"({"url":"u","offset":12})", false},
      {R"({"url":["u"]})", false},
      {R"({"url":"u","url":"v"})", false},               // listed key given twice
      {R"({"extra":1,"extra":2,"url":"u"})", true},      // unlisted key twice: skipped
      {R"(["url","u"])", false},
      {R"({"url":"u"} trailing)", false},
      {R"({"url":"u")", false},
      {"", false},
      {"   \t", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_cdx_line(c.line).has_value(), c.readable) << c.line;
}

TEST(ReadCdxLines, LineEndsBlankAndBadLines) {
  const std::string body =
      "{\"url\":\"a\"}\r\n"
      "\r\n"
      "{\"url\":\"b\",\"status\":301}\n"  // unreadable: dropped
      "\n"
      "{\"url\":\"c\"}\n"
      "{\"url\":\"d\"}";  // no final line end
  // Six lines give three records: two are blank, one has a numeric status, and the last counts
  // although no line end follows it.
  const auto records = read_cdx_lines(body);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].url, "a");
  EXPECT_EQ(records[1].url, "c");
  EXPECT_EQ(records[2].url, "d");
  EXPECT_TRUE(read_cdx_lines("").empty());
  // An error page served in place of an answer yields no records rather than a failure.
  EXPECT_TRUE(read_cdx_lines("Service Unavailable\n").empty());
}

// A null error_mentions marks a body that must be readable; otherwise it is a fragment that the
// message has to contain, so the rest of the wording may change.
TEST(ReadCollectionList, Table) {
  struct Case {
    const char* body;
    std::vector<std::string> ids;   // when readable
    const char* error_mentions;     // when not
  } cases[] = {
      {R"([{"id":"CC-MAIN-2024-10","name":"March 2024","cdx-api":"x"},{"id":"CC-MAIN-2023-50"}])",
       {"CC-MAIN-2024-10", "CC-MAIN-2023-50"}, nullptr},
      {"[]", {}, nullptr},
      {R"([{"name":"no id"}])", {}, "missing field \"id\" in struct CcIndex"},
      {R"([{"id":"a","id":"b"}])", {}, "duplicate field \"id\""},
      {R"([{"id":7}])", {}, "expected string, found integer"},
      {R"([{"id":null}])", {}, "expected string, found null"},
      {R"([["CC-MAIN"]])", {}, "expected struct CcIndex, found array"},
      {R"({"id":"x"})", {}, "expected array, found object"},
      {"<html>503</html>", {}, "parse error"},
      {"", {}, "parse error"},
  };
  for (const auto& c : cases) {
    const auto list = read_collection_list(c.body);
    if (c.error_mentions == nullptr) {
      // The streamed text is evaluated only when the assertion fails, which is the only time
      // list.error() may be called.
      ASSERT_TRUE(list) << c.body << ": " << list.error().message();
      std::vector<std::string> ids;
      for (const auto& index : *list) ids.push_back(index.id);
      EXPECT_EQ(ids, c.ids);
    } else {
      ASSERT_FALSE(list) << c.body;
      EXPECT_NE(list.error().message().find(c.error_mentions), std::string::npos)
          << list.error().message();
    }
  }
}

// The wildcards in the url parameter must stay as they are, not percent-encoded.
TEST(CdxQueryUrl, InsertsTheIdentifierUnchanged) {
  EXPECT_EQ(cdx_query_url("https://index.example", "CC-MAIN-2024-10"),
            "https://index.example/CC-MAIN-2024-10-index?url=*.*/cow.txt&output=json&limit=500");
}

}  // namespace
}  // namespace herdscan
