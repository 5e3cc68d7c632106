/*
 * Checks how a list of CDX records is reduced to one candidate per exact URL and then put in
 * order. replaces decides by timestamp whether an incoming record takes the stored one's place,
 * dedupe_results applies that to a whole list, and sorted_candidates gives the resulting map's
 * entries in URL byte order.
 */
#include "dedupe.hpp"

#include <gtest/gtest.h>

namespace herdscan {
namespace {

CdxRecord rec(std::optional<std::string> url, std::optional<std::string> timestamp,
              RecordSource source = RecordSource::CommonCrawl, std::string status = "200") {
  CdxRecord r;
  r.url = std::move(url);
  r.timestamp = std::move(timestamp);
  r.source = source;
  r.status = std::move(status);
  return r;
}

TEST(Replaces, Table) {
  struct Case {
    std::optional<std::string> stored, incoming;
    bool replaces;
  } cases[] = {
      {"20200101", "20210101", true},
      {"20210101", "20200101", false},
      {"20200101", "20200101", false},  // equal: the first stays
      {std::nullopt, "20200101", true},
      {"20200101", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {"9", "10", false},  // bytewise, not numeric
  };
  // A missing stored timestamp yields to a present one, while a missing incoming one never wins.
  // Byte order makes "9" beat "10", but for digit stamps of equal width it is the same as time
  // order.
  for (const auto& c : cases)
    EXPECT_EQ(replaces(rec("u", c.stored), c.incoming), c.replaces)
        << c.stored.value_or("-") << " <- " << c.incoming.value_or("-");
}

TEST(DedupeResults, OneCandidatePerExactUrl) {
  std::vector<CdxRecord> all;
  // The stamps run from 20200100 to 20200104 twice, so the one URL meets newer, older and equal
  // records; 20200104 is the newest of these ten.
  for (int i = 0; i < 10; ++i) all.push_back(rec("http://a.example/cow.txt", "2020010" + std::to_string(i % 5)));
  all.push_back(rec(std::nullopt, "20990101"));                        // no URL: dropped
  all.push_back(rec("https://a.example/cow.txt", "1"));                // scheme differs
  all.push_back(rec("http://A.example/cow.txt", "1"));                 // case differs
  // Later than 20200104, so it wins although its status is 404: only the timestamp counts.
  all.push_back(rec("http://a.example/cow.txt", "20240101", RecordSource::Wayback, "404"));
  all.push_back(rec("http://w.example/cow.txt", "1", RecordSource::Wayback));

  const CandidateMap unique = dedupe_results(std::move(all));
  // Fifteen records go in. The ten from the loop and the 404 share one key, the record without a
  // URL is gone, and the https, capital A and w.example URLs each keep their own.
  ASSERT_EQ(unique.size(), 4u);
  const CdxRecord& a = unique.at("http://a.example/cow.txt");
  EXPECT_EQ(a.timestamp, "20240101") << "the newer Wayback capture took the place";
  EXPECT_EQ(a.source, RecordSource::Wayback);
  EXPECT_EQ(unique.at("http://w.example/cow.txt").source, RecordSource::Wayback);
  EXPECT_EQ(unique.at("https://a.example/cow.txt").source, RecordSource::CommonCrawl);
  EXPECT_TRUE(dedupe_results({}).empty());
}

TEST(SortedCandidates, ByUrlBytes) {
  const CandidateMap unique = dedupe_results({rec("http://b/cow.txt", "1"), rec("https://a/cow.txt", "1"),
                                              rec("http://B/cow.txt", "1"), rec("http://\xC3\xA9/cow.txt", "1"),
                                              rec("http://a/cow.txt", "1")});
  std::vector<std::string> order;
  for (const auto& c : sorted_candidates(unique)) order.push_back(c.url.get());
  // "http:" sorts before "https" because ':' is 0x3A and 's' is 0x73. Among the hosts, 'B' (0x42)
  // comes before 'a' (0x61), and 0xC3 comes last because bytes compare as unsigned.
  EXPECT_EQ(order, (std::vector<std::string>{"http://B/cow.txt", "http://a/cow.txt", "http://b/cow.txt",
                                             "http://\xC3\xA9/cow.txt", "https://a/cow.txt"}));
}

}  // namespace
}  // namespace herdscan
