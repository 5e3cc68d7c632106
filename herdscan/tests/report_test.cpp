/*
 * Pins the exact text of the report, down to spaces and line feeds. The report functions return
 * strings, so the tests compare them directly without capturing output. Single lines come first,
 * then the closing results block, and last the escaping of control characters in texts taken from
 * archives.
 */
#include "report.hpp"

#include <gtest/gtest.h>

namespace herdscan {
namespace {

// The parentheses matter: with braces, std::string would take 60 and '=' as a list of two
// characters and give "<=" instead of a rule 60 wide.
const std::string kEq(60, '=');
const std::string kDash(60, '-');

// Rounding can reach the ends of the scale: 0.9999 is 99.99 percent and prints as 100.0, and
// 0.0004 is 0.04 percent and prints as 0.0. So a printed 100.0 does not prove that two cows are
// equal.
TEST(Percentage, OneDecimal) {
  struct Case {
    double similarity;
    const char* text;
  } cases[] = {{1.0, "100.0"},      {0.875, "87.5"}, {0.0, "0.0"}, {0.9999, "100.0"},
               {4.0 / 6.0, "66.7"}, {0.0004, "0.0"}, {0.05, "5.0"}};
  for (const auto& c : cases) EXPECT_EQ(report::percentage(c.similarity), c.text);
}

TEST(Report, LineTexts) {
  using namespace report;
  // listing_entry takes its optional fields by pointer and prints "?" for a null one, so these
  // values need names whose addresses can be passed.
  const std::string s = "status";
  const std::string t = "20240101000000";
  struct Case {
    std::string actual, expected;
  } cases[] = {
      {banner(),
       kEq + "\n  Herdscan -- powered by Common Crawl + Wayback Machine\n" + kEq + "\n\n"},
      {invalid_sources(), "[!] Invalid --sources value. Use 'cc', 'wayback', or 'all'.\n"},
      {sources("all"), "[*] Sources: all\n"},
      {reference_fingerprint("0123456789abcdef0123"),
       "    Reference cow hash: 0123456789abcdef...\n"},
      {reference_size(42), "    Reference cow size: 42 bytes\n"},
      {search_progress(2, 7, "CC-MAIN-2024-10"), "[2/7] Searching CC-MAIN-2024-10... "},
      {found_count(3), "found 3 URL(s)\n"},
      {wayback_progress(), "[*] Searching Wayback Machine CDX... "},
      {unique_total(0), "[*] Total unique cow.txt URLs found: 0\n"},
      {nothing_found(), "No cow.txt files found. Moo.\n"},
      {listing_header(), kDash + "\n  Discovered cow.txt URLs:\n" + kDash + "\n"},
      {listing_entry("http://a/cow.txt", &s, &t, nullptr),
       "  [status] http://a/cow.txt\n        crawled: 20240101000000  mime: ?\n"},
      {listing_entry("u", nullptr, nullptr, nullptr), "  [?] u\n        crawled: ?  mime: ?\n"},
      {comparison_header(),
       kDash + "\n  Fetching and comparing against reference cow...\n" + kDash + "\n\n"},
      {own_site_skip("https://herdscan.example/cow.txt"),
       "  [skip] https://herdscan.example/cow.txt (that's us)\n"},
      {status_skip("u", "0"), "  [skip] u (status 0)\n"},
      {fetch("u", "WB"), "  [fetch] u [WB]\n"},
      {exact_match("CC WARC"), "        >>> EXACT MATCH (via CC WARC)\n"},
      {close_match(0.875, "live fetch"),
       "        >>> Close match: similarity=87.5% (via live fetch)\n"},
      {different_cow(0.0), "        [x] Different cow (similarity=0.0%)\n"},
      {no_content(), "        [!] Could not retrieve content\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(Report, ResultsBlock) {
  const std::string head = "\n" + kEq + "\n  Results\n" + kEq + "\n";
  EXPECT_EQ(report::results({}), head + "  No matching cows found. Your cow is one of a kind.\n\n");
  // The second entry rounds to 100.0% yet must not be labelled EXACT: the label follows the flag,
  // not the printed percentage.
  EXPECT_EQ(report::results({{"http://a/cow.txt", 1.0, true}, {"http://b/cow.txt", 0.9999, false}}),
            head +
                "  Found 2 matching cow(s)!\n"
                "  [EXACT] http://a/cow.txt\n"
                "  [100.0%] http://b/cow.txt\n\n");
}

// Regression: archive texts were printed raw, so a CDX "original" holding ESC [2J and
// ESC ]0;...BEL cleared the screen and retitled the terminal.
TEST(Report, ArchiveTextsCannotDriveTheTerminal) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"http://a.example/cow.txt?q=1&r=%1B#x", "http://a.example/cow.txt?q=1&r=%1B#x"},
      {"http://k\xC3\xBChe.example/cow.txt", "http://k\xC3\xBChe.example/cow.txt"},  // UTF-8 kept
      {"http://x.example/\x1b[2J\x1b]0;owned\x07" "cow.txt",
       "http://x.example/\\x1b[2J\\x1b]0;owned\\x07cow.txt"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there\r\nnext\x7f", "tab\\x09here\\x0d\\x0anext\\x7f"},
      {"csi\xC2\x9B" "2J nel\xC2\x85", "csi\\u009b2J nel\\u0085"},  // C1 controls
      {"\xC2\xA0 and a lone \x9B", "\xC2\xA0 and a lone \x9B"},  // not controls
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(report::shown(c.text), c.shown) << c.text;

  const std::string url = "http://x.example/\x1b[2Jcow.txt";
  const std::string status = "2\x1b";
  const std::string stamp = "2024\x07";
  const std::string mime = "text/\x1b]0;t\x07";
  // Joining the outputs lets one search per control byte cover all these functions. The two
  // results entries take in both row forms, EXACT and percentage.
  const std::string printed = report::listing_entry(url, &status, &stamp, &mime) +
                              report::fetch(url, "CC") + report::own_site_skip(url) +
                              report::status_skip(url, status) +
                              report::search_progress(1, 1, "CC\x1b[2J") +
                              report::results({{url, 1.0, true}, {url, 0.5, false}});
  // The search is for the raw ESC byte; the visible escape, a backslash followed by x1b, does not
  // contain it.
  EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;
  EXPECT_EQ(printed.find('\x07'), std::string::npos) << printed;
}

}  // namespace
}  // namespace herdscan
