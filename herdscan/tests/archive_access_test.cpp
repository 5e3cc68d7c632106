// The HTTP client and every archive operation against the archive replica on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cc_index.hpp"
#include "cc_warc.hpp"
#include "http_client.hpp"
#include "reference.hpp"
#include "wayback.hpp"

// POSIX leaves the declaration of environ to the program; it is passed to posix_spawnp so that the
// child runs with this process's environment.
extern char** environ;

namespace herdscan {
namespace {

namespace fs = std::filesystem;

// replica.py serving tests/fixtures/archive_access on a free loopback port.
class Replica {
 public:
  // Returns only once the server has written its port, so base() is usable as soon as the object
  // exists. The process id in the directory name keeps test processes that run at the same time
  // from sharing a port file or a log.
  Replica() {
    dir_ = fs::temp_directory_path() / ("archive_access_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string script = HERDSCAN_TESTS_DIR "/replica/replica.py";
    const std::string site = HERDSCAN_TESTS_DIR "/fixtures/archive_access";
    const std::string ready = (dir_ / "port").string();
    log_ = (dir_ / "requests.jsonl").string();
    // Port 0 lets the system choose, so the number has to come back through the ready file. The
    // array ends in a null pointer, as posix_spawnp requires, and the strings behind the c_str()
    // pointers outlive the call.
    const char* argv[] = {"python3", script.c_str(), "--port", "0", "--site", site.c_str(),
                          "--ready-file", ready.c_str(), "--log", log_.c_str(), nullptr};
    // posix_spawnp returns an error number instead of setting errno, so zero is success. The "p"
    // form looks python3 up in PATH.
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("cannot start python3");
    // Up to 200 tries 50 ms apart, about ten seconds. A file that does not exist yet and one that
    // is still empty both leave port_ empty, and both mean another try.
    for (int i = 0; i < 200 && port_.empty(); ++i) {
      std::ifstream in(ready);
      std::getline(in, port_);
      if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port_.empty()) throw std::runtime_error("the archive replica did not start");
  }
  // The order matters: waitpid reaps the child and makes sure it has ended before the directory
  // holding its log is removed.
  ~Replica() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    fs::remove_all(dir_);
  }
  std::string base() const { return "http://127.0.0.1:" + port_; }

  // The requests logged so far, as (target, user agent, range) objects.
  std::vector<strict_json::Json> requests() const {
    // The whole log is read again on each call, so the result is a snapshot; tests compare sizes
    // taken before and after a fetch.
    std::vector<strict_json::Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(strict_json::Json::parse(line));
    return out;
  }

 private:
  fs::path dir_;
  std::string log_;
  std::string port_;
  pid_t pid_ = 0;
};

class ArchiveAccess : public ::testing::Test {
 protected:
  // One replica serves the whole suite, so its log grows from test to test and an absolute count
  // of requests means nothing.
  static void SetUpTestSuite() { replica_ = new Replica(); }
  static void TearDownTestSuite() { delete replica_; }

  // The contact address given here ends up in the user agent, which the WARC test expects to find
  // in the log.
  HttpClient client(std::chrono::milliseconds timeout = kDefaultTimeout) {
    return std::move(*HttpClient::create(user_agent_for("test@herdscan.example"), timeout));
  }
  static std::string base() { return replica_->base(); }

  static Replica* replica_;
};
Replica* ArchiveAccess::replica_ = nullptr;

// An empty body is a success and differs from nullopt: the 204 and the empty 200 must give "",
// while an error status, a cut body or an unusable address gives nothing. All cases share one
// client, so a failed request must not spoil the next one.
TEST_F(ArchiveAccess, FetchLive) {
  struct Case {
    std::string url;
    std::optional<std::string> body;
  } cases[] = {
      {base() + "/live/ok", "  (__)\n  (oo)\n"},
      {base() + "/live/empty-204", ""},
      {base() + "/live/empty-200", ""},
      {base() + "/live/missing", std::nullopt},
      {base() + "/live/broken", std::nullopt},
      {base() + "/live/moved", "  (__)\n  (oo)\n"},       // redirects are followed
      {base() + "/live/to-file", std::nullopt},           // ... but only to web addresses
      {base() + "/live/not-modified", std::nullopt},
      {base() + "/live/cut", std::nullopt},               // body unreadable
      {base() + "/live/latin", "caf\xEF\xBF\xBD moo\n"},  // invalid UTF-8 replaced
      {"file:///etc/hostname", std::nullopt},
      {"http://[::1", std::nullopt},                      // not a URL
      {"http://127.0.0.1:1/cow.txt", std::nullopt},       // connection refused
  };
  HttpClient c = client();
  for (const auto& tc : cases) EXPECT_EQ(fetch_live(c, tc.url), tc.body) << tc.url;
}

// The client tells a request that ran out of time (kind request) from an answer whose body broke
// off (kind body); fetch_live folds both into nullopt.
TEST_F(ArchiveAccess, TimeLimitAndUnreadableBodyAreTold) {
  HttpClient c = client(std::chrono::milliseconds(1000));
  const auto slow = c.get(base() + "/live/slow");
  // ASSERT rather than EXPECT, because calling error() on a result that holds a value is
  // undefined.
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, HttpError::Kind::request);
  EXPECT_NE(slow.error().description.find("/live/slow"), std::string::npos);
  EXPECT_FALSE(fetch_live(c, base() + "/live/slow"));

  const auto cut = c.get(base() + "/live/cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, HttpError::Kind::body);
}

// The first three collections must give no records and no message; only a request that fails
// outright, as the refused connection further down does, prints a warning.
TEST_F(ArchiveAccess, SearchCdxIndex) {
  HttpClient c = client();
  struct Case {
    std::string id;
    std::size_t records;
  } cases[] = {{"CC-MISSING", 0}, {"CC-BUSY", 0}, {"CC-CUT", 0}, {"CC-OK", 2}};
  for (const auto& tc : cases) {
    std::ostringstream out;
    const auto records = search_cdx_index(c, base() + "/cc-index", tc.id, out);
    EXPECT_EQ(records.size(), tc.records) << tc.id;
    EXPECT_EQ(out.str(), "") << tc.id << " prints nothing";
    for (const auto& r : records) EXPECT_FALSE(r.source);
  }
  std::ostringstream out;
  EXPECT_TRUE(search_cdx_index(c, "http://127.0.0.1:1", "CC-X", out).empty());
  // Only the start and the end of the message are pinned, since the part between them carries the
  // wording of the failure.
  EXPECT_TRUE(out.str().starts_with("    [!] Error querying CC-X: request to http://127.0.0.1:1/"))
      << out.str();
  EXPECT_TRUE(out.str().ends_with("\n"));
}

// search_wayback_cdx checks the status before it reads the body, so a 503 is told as a status and
// not as a parse failure.
TEST_F(ArchiveAccess, SearchWaybackCdxTellsTheStatus) {
  HttpClient c = client();
  std::ostringstream out;
  EXPECT_TRUE(search_wayback_cdx(c, base() + "/wayback", out).empty());
  EXPECT_EQ(out.str(), "    [!] Wayback Machine returned status 503\n");
}

// The captured address goes into the path unescaped, so its "?q=1" becomes the query of the
// request sent to the replica.
TEST_F(ArchiveAccess, FetchFromWayback) {
  HttpClient c = client();
  EXPECT_EQ(fetch_from_wayback(c, base() + "/wayback", "http://a.example/cow.txt?q=1",
                               "20200101000000"),
            "archived cow");
  EXPECT_EQ(fetch_from_wayback(c, base() + "/wayback", "http://gone.example/cow.txt",
                               "20200101000000"),
            std::nullopt);
}

TEST_F(ArchiveAccess, FetchFromCcWarcAsksForExactlyTheRecord) {
  HttpClient c = client();
  auto record = [](std::optional<std::string> file, std::optional<std::string> offset,
                   std::optional<std::string> length) {
    CdxRecord r;
    r.filename = std::move(file);
    r.offset = std::move(offset);
    r.length = std::move(length);
    r.source = RecordSource::CommonCrawl;
    return r;
  };
  const std::string data = base() + "/cc-data";
  // Earlier tests have already added to the shared log, so the check is for exactly one request
  // more than before.
  const std::size_t before = replica_->requests().size();
  EXPECT_EQ(fetch_from_cc_warc(c, data, record("one.warc.gz", "64", "100")),
            " (__)\r\n (oo)\r\n\r\n");
  auto log = replica_->requests();
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back()["target"], "/cc-data/one.warc.gz");
  // Both ends of an HTTP byte range are inclusive: offset 64 and length 100 end at 64 + 100 - 1 =
  // 163.
  EXPECT_EQ(log.back()["range"], "bytes=64-163");
  EXPECT_EQ(log.back()["user_agent"],
            "Herdscan/1.0 (looking for cow.txt; contact: test@herdscan.example)");

  // These two records are well formed, so requests do go out and the refusal comes from the
  // server.
  EXPECT_EQ(fetch_from_cc_warc(c, data, record("one.warc.gz", "99999", "10")), std::nullopt)
      << "416";
  EXPECT_EQ(fetch_from_cc_warc(c, data, record("none.warc.gz", "0", "10")), std::nullopt)
      << "404";
  // Counted after the refused requests, so that any later growth can only come from the records
  // below: a missing field, a space, a sign, an exponent, an empty string or a zero length must be
  // rejected before anything is sent.
  const std::size_t sent = replica_->requests().size();
  for (const auto& r : {record(std::nullopt, "0", "1"), record("one.warc.gz", " 64", "100"),
                        record("one.warc.gz", "-1", "100"), record("one.warc.gz", "1e2", "100"),
                        record("one.warc.gz", "", "100"), record("one.warc.gz", "64", "0"),
                        record("one.warc.gz", "64", std::nullopt)})
    EXPECT_EQ(fetch_from_cc_warc(c, data, r), std::nullopt);
  EXPECT_EQ(replica_->requests().size(), sent) << "unusable records send no request";
}

TEST_F(ArchiveAccess, ReferenceFromTheOperatorsSite) {
  HttpClient c = client();
  std::ostringstream out;
  EXPECT_EQ(get_reference_cow(c, base() + "/live/ok", std::nullopt, out), "  (__)\n  (oo)\n");
  EXPECT_EQ(out.str(), "[*] Fetching reference cow from " + base() + "/live/ok\n");
  struct Case {
    std::string url, message;
  } failures[] = {
      {base() + "/live/missing", "failed to fetch reference cow"},  // an error page is no cow
      {base() + "/live/cut", "failed to read reference cow body"},
      {"http://127.0.0.1:1/cow.txt", "failed to fetch reference cow"},
  };
  // The message tells which stage failed, the request or the reading of the body; the status code
  // appears only in the description, checked last.
  for (const auto& f : failures) {
    const auto reference = get_reference_cow(c, f.url, std::nullopt, out);
    ASSERT_FALSE(reference) << f.url;
    EXPECT_EQ(reference.error().message, f.message) << f.url;
  }
  EXPECT_NE(get_reference_cow(c, base() + "/live/missing", std::nullopt, out)
                .error()
                .description.find("404"),
            std::string::npos);
}

}  // namespace
}  // namespace herdscan
