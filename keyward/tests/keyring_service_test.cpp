// The handles on a real keyring that pacman-key initialised and populated from the
// distribution's keyring files (made once per test run by the CTest fixture; its directory is
// named in the file KEYWARD_TEST_KEYRING_STATE). Writing runs on throw-away copies of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "async_support.hpp"
#include "child_process.hpp"
#include "keyring_test_access.hpp"
#include "keyward/keyring.hpp"

namespace keyward {
namespace {

namespace fs = std::filesystem;
using keyward::testing::ChildRecorder;
using keyward::testing::group_is_gone;
using keyward::testing::run_awaitable;
using keyward::testing::was_reaped;

// The populated keyring's directory, as the fixture recorded it.
const std::string& populated_homedir() {
  // The static makes the lookup happen once per process. An unset variable or an unreadable file
  // leaves the string empty, which SetUp turns into a failure.
  static const std::string homedir = [] {
    const char* state = std::getenv("KEYWARD_TEST_KEYRING_STATE");
    std::string dir;
    if (state != nullptr) std::getline(std::ifstream(state), dir);
    return dir;
  }();
  return homedir;
}

// A copy of the populated keyring in a fresh short directory (GnuPG's sockets live there),
// with its GnuPG daemons stopped and the directory removed at the end.
class KeyringCopy {
 public:
  KeyringCopy() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal. If it fails, path_ stays empty, which the tests check before
    // they use the copy.
    char path[] = "/tmp/kw-XXXXXX";
    if (::mkdtemp(path) == nullptr) return;
    path_ = path;
    // The iterator yields a directory before what is in it, so each target directory exists by the
    // time its files are copied.
    for (const auto& entry : fs::recursive_directory_iterator(populated_homedir())) {
      const fs::path target = path_ / fs::relative(entry.path(), populated_homedir());
      if (entry.is_directory()) {
        fs::create_directories(target);
      } else if (entry.is_regular_file()) {  // not the agent's sockets
        fs::copy_file(entry.path(), target);
      }
    }
  }
  // The daemons are stopped first because they work in this directory; removing it under them
  // would leave them running without it. A copy that was never made has nothing to stop or remove.
  ~KeyringCopy() {
    if (path_.empty()) return;
    detail::ChildRequest stop{.program = "gpgconf",
                              .args = {"--homedir", path_.string(), "--kill", "all"}};
    (void)run_awaitable(detail::run_child(stop));
    // With an error_code, remove_all reports failure without throwing, and an exception leaving a
    // destructor would end the process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Two objects with the same path would both stop the daemons and remove the directory, so
  // copying is ruled out.
  KeyringCopy(const KeyringCopy&) = delete;
  KeyringCopy& operator=(const KeyringCopy&) = delete;

  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

class PopulatedKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // with an empty directory name.
    ASSERT_FALSE(populated_homedir().empty())
        << "KEYWARD_TEST_KEYRING_STATE names no keyring: run these tests through ctest";
  }
  ReadOnlyKeyring reader() const { return Keyring::with_homedir(populated_homedir()); }

  // Lists the shared keyring as the reference for other tests. ASSERT macros need a function
  // returning void, so a failed listing is recorded with EXPECT and an empty vector is returned;
  // callers that need a key check for that before calling front().
  std::vector<Key> keys() const {
    auto listed = run_awaitable(reader().list_keys());
    EXPECT_TRUE(listed.has_value()) << listed.error();
    return listed.value_or(std::vector<Key>{});
  }
};

bool is_hex_fingerprint(const std::string& text) {
  // The cast matters because isxdigit is undefined for negative values, which a plain char can
  // hold.
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

TEST_F(PopulatedKeyring, ListsKeysThatKeepTheInvariants) {
  const std::vector<Key> listed = keys();
  ASSERT_FALSE(listed.empty());
  for (const Key& key : listed) {
    EXPECT_TRUE(is_hex_fingerprint(key.fingerprint)) << key.fingerprint;
    EXPECT_GT(key.key_type.bits, 0u) << key.fingerprint;
    EXPECT_FALSE(key.key_type.algorithm.empty()) << key.fingerprint;
    EXPECT_TRUE(key.created.has_value()) << key.fingerprint;
  }
  // The keyring's content comes from the distribution and changes, so the test asks for at least
  // one such key and names none.
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const Key& key) {
    return key.uid.find("@archlinux.org>") != std::string::npos;  // a distribution packager
  }));
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const Key& key) {
    return key.validity == KeyValidity::Marginal || key.validity == KeyValidity::Full ||
           key.validity == KeyValidity::Ultimate;
  }));
}

TEST_F(PopulatedKeyring, ListsTheSignaturesOfAKeyByAnyFormOfItsIdentifier) {
  const std::vector<Key> listed = keys();
  ASSERT_FALSE(listed.empty());
  // Taking whichever key is listed first avoids tying the test to one that may leave the
  // distribution's keyring.
  const std::string fingerprint = listed.front().fingerprint;
  auto by_fingerprint = run_awaitable(reader().list_signatures(fingerprint));
  ASSERT_TRUE(by_fingerprint.has_value()) << by_fingerprint.error();
  ASSERT_FALSE(by_fingerprint->empty());
  for (const Signature& signature : *by_fingerprint) EXPECT_FALSE(signature.keyid.empty());

  std::string lower = fingerprint;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // The long identifier is the tail of the fingerprint: 40 digits less the first 24 leaves 16.
  const std::string long_id = fingerprint.substr(24);
  for (const std::string& keyid : {lower, "0x" + fingerprint, long_id, "0x" + long_id}) {
    auto again = run_awaitable(reader().list_signatures(keyid));
    ASSERT_TRUE(again.has_value()) << keyid << ": " << again.error();
    // Each form must give the same signatures in the same order, since whole vectors are compared.
    EXPECT_EQ(*again, *by_fingerprint) << keyid;
  }

  auto all = run_awaitable(reader().list_signatures(std::nullopt));
  ASSERT_TRUE(all.has_value()) << all.error();
  // Without an identifier the signatures of all keys are listed, which must be more than those of
  // one key.
  EXPECT_GT(all->size(), by_fingerprint->size());
  for (const Signature& signature : *all) EXPECT_FALSE(signature.keyid.empty());
}

TEST_F(PopulatedKeyring, AKeyThatIsNotThereIsKeyNotFound) {
  // Both identifiers are well formed, with 16 and 40 digits, so they pass validation and the
  // failure comes from the lookup. The error must repeat the identifier as given, "0x" included.
  for (const std::string keyid :
       {"0123456789ABCDEF", "0x00000000000000000000000000000000DEADBEEF"}) {
    auto signatures = run_awaitable(reader().list_signatures(keyid));
    ASSERT_FALSE(signatures.has_value()) << keyid;
    EXPECT_EQ(signatures.error(), Error(Error::KeyNotFound{keyid}));
  }
}

TEST_F(PopulatedKeyring, ReceivingWithoutAReachableKeyserverIsPacmanKeyWithItsStandardError) {
  if (::geteuid() != 0) GTEST_SKIP() << "pacman-key writes only as root";
  // The fixture names a loopback keyserver where nothing listens: no network is ever used.
  const Keyring keyring = detail::KeyringTestAccess::on_homedir(populated_homedir());
  auto received =
      run_awaitable(keyring.receive_keys({"0x0123456789ABCDEF0123456789ABCDEF01234567"}));
  ASSERT_FALSE(received.has_value());
  const auto* failed = received.error().get_if<Error::PacmanKey>();
  ASSERT_NE(failed, nullptr) << received.error();
  // Any non-zero status will do here; what identifies the failure is the mention of the keyserver
  // in the captured text.
  EXPECT_NE(failed->status, 0);
  EXPECT_NE(failed->stderr_text.find("keyserver"), std::string::npos) << failed->stderr_text;
}

TEST_F(PopulatedKeyring, PopulatingAnUnknownKeyringIsPacmanKeyWithItsStandardError) {
  if (::geteuid() != 0) GTEST_SKIP() << "pacman-key writes only as root";
  const Keyring keyring = detail::KeyringTestAccess::on_homedir(populated_homedir());
  auto populated = run_awaitable(keyring.populate({"kw-no-such-keyring"}));
  ASSERT_FALSE(populated.has_value());
  const auto* failed = populated.error().get_if<Error::PacmanKey>();
  ASSERT_NE(failed, nullptr) << populated.error();
  EXPECT_EQ(failed->status, 1);
  // pacman-key names the file it looked for, so finding the name with ".gpg" added shows that its
  // standard error reached the error object.
  EXPECT_NE(failed->stderr_text.find("kw-no-such-keyring.gpg"), std::string::npos)
      << failed->stderr_text;
}

TEST_F(PopulatedKeyring, PopulatingAgainSucceedsAndKeepsTheKeys) {
  if (::geteuid() != 0) GTEST_SKIP() << "pacman-key writes only as root";
  KeyringCopy copy;
  ASSERT_FALSE(copy.path().empty());
  const Keyring keyring = detail::KeyringTestAccess::on_homedir(copy.path());
  // Sets a generous limit and a token that is never fired, so the run has to succeed with both
  // kinds of interruption in place.
  auto populated = run_awaitable(keyring.populate_with_options(
      {"archlinux"}, {.timeout_secs = 300, .cancel_token = CancellationToken{}}));
  ASSERT_TRUE(populated.has_value()) << populated.error();
  auto after = run_awaitable(keyring.list_keys());
  ASSERT_TRUE(after.has_value()) << after.error();
  // The copy started with the same keys, so an equal count means that importing them again neither
  // added nor lost any.
  EXPECT_EQ(after->size(), keys().size());
}

TEST_F(PopulatedKeyring, ATimeLimitKillsAndReapsARealPopulatingRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "pacman-key writes only as root";
  KeyringCopy copy;
  ASSERT_FALSE(copy.path().empty());
  // The recorder has to exist before the run starts, as its list of process numbers is what the
  // checks at the end rely on.
  ChildRecorder children;
  const Keyring keyring = detail::KeyringTestAccess::on_homedir(copy.path());
  // Populating an already populated keyring still takes seconds: it re-imports every key.
  auto populated = run_awaitable(keyring.populate_with_options({"archlinux"}, {.timeout_secs = 1}));
  ASSERT_FALSE(populated.has_value());
  // The error carries the limit that was set, so Timeout{1} is expected, not just some Timeout.
  EXPECT_EQ(populated.error(), Error(Error::Timeout{1}));
  // Must be fatal: the next lines read element 0, which an empty list does not have.
  ASSERT_EQ(children.pids().size(), 1u);
  EXPECT_TRUE(was_reaped(children.pids()[0]));
  EXPECT_TRUE(group_is_gone(children.pids()[0]));  // GnuPG processes pacman-key started too
}

TEST_F(PopulatedKeyring, ATokenFiredFromAnotherCoroutineKillsAndReapsARealPopulatingRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "pacman-key writes only as root";
  KeyringCopy copy;
  ASSERT_FALSE(copy.path().empty());
  ChildRecorder children;
  const Keyring keyring = detail::KeyringTestAccess::on_homedir(copy.path());
  CancellationToken token;
  // Populating and firing the token have to take turns on one io_context, so the test sets it up
  // itself and does not use run_awaitable.
  boost::asio::io_context io;
  // The outer optional tells a completion handler that never ran from one that delivered an error.
  std::optional<std::expected<void, Error>> result;
  boost::asio::co_spawn(
      io, keyring.populate_with_options({"archlinux"}, {.cancel_token = token}),
      [&](std::exception_ptr, std::expected<void, Error> value) { result = value; });
  // The token is a parameter and not a capture: a coroutine keeps its parameters in its own frame,
  // but reaches captures through the lambda object, which would have to outlive it.
  auto fire_later = [](CancellationToken fired) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Half a second leaves the run time to start, yet is short against the seconds that populating
    // takes.
    timer.expires_after(std::chrono::milliseconds(500));
    co_await timer.async_wait(boost::asio::use_awaitable);
    // This cancels a copy, which works because copies share their state with the token given to
    // the options.
    fired.cancel();
  };
  boost::asio::co_spawn(io, fire_later(token), boost::asio::detached);
  // Returns once both coroutines are done and no work is left, so the result can be read without
  // further waiting.
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), Error(Error::Cancelled{}));
  ASSERT_EQ(children.pids().size(), 1u);
  EXPECT_TRUE(was_reaped(children.pids()[0]));
  EXPECT_TRUE(group_is_gone(children.pids()[0]));
}

TEST_F(PopulatedKeyring, SeveralOperationsAtOnceOnOneHandle) {
  if (::geteuid() != 0) GTEST_SKIP() << "pacman-key writes only as root";
  // Listed before the recorder is created, so this child is not among the four counted below.
  const std::vector<Key> expected_keys = keys();
  ASSERT_FALSE(expected_keys.empty());
  const std::string fingerprint = expected_keys.front().fingerprint;
  const Keyring keyring = detail::KeyringTestAccess::on_homedir(populated_homedir());

  ChildRecorder children;
  boost::asio::io_context io;
  // The handlers write to these by reference, so they are declared outside the coroutines and stay
  // alive until io.run() has returned.
  std::optional<std::expected<std::vector<Key>, Error>> keys_a, keys_b;
  std::optional<std::expected<std::vector<Signature>, Error>> signatures;
  std::optional<std::expected<void, Error>> populated;
  boost::asio::co_spawn(io, keyring.list_keys(),
                        [&](std::exception_ptr, auto value) { keys_a = std::move(value); });
  boost::asio::co_spawn(io, keyring.list_signatures(fingerprint),
                        [&](std::exception_ptr, auto value) { signatures = std::move(value); });
  // One of the four is meant to fail, which shows that an error in one operation leaves the
  // others' results alone.
  boost::asio::co_spawn(io, keyring.populate({"kw-no-such-keyring"}),
                        [&](std::exception_ptr, auto value) { populated = std::move(value); });
  boost::asio::co_spawn(io, keyring.list_keys(),
                        [&](std::exception_ptr, auto value) { keys_b = std::move(value); });
  // co_spawn has only queued the four operations; they start and overlap here, on this one thread.
  io.run();

  // One child per operation: two key listings, one signature listing and one populating run.
  EXPECT_EQ(children.pids().size(), 4u);
  ASSERT_TRUE(keys_a && keys_a->has_value());
  ASSERT_TRUE(keys_b && keys_b->has_value());
  // The first star opens the optional and the second the expected; both were checked just above.
  EXPECT_EQ(**keys_a, expected_keys);
  EXPECT_EQ(**keys_b, expected_keys);
  ASSERT_TRUE(signatures && signatures->has_value());
  EXPECT_FALSE((*signatures)->empty());
  ASSERT_TRUE(populated && !populated->has_value());
  EXPECT_TRUE(populated->error().is<Error::PacmanKey>()) << populated->error();
  for (const int pid : children.pids()) EXPECT_TRUE(was_reaped(pid));
}

}  // namespace
}  // namespace keyward
