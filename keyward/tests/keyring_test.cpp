// The handles without a populated keyring: constructors, validation before anything runs,
// missing and empty directories, and the rights checks.
#include "keyward/keyring.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "async_support.hpp"
#include "keyring_test_access.hpp"

namespace keyward {
namespace {

namespace fs = std::filesystem;
using keyward::testing::ChildRecorder;
using keyward::testing::run_awaitable;

// Must not exist: several tests check that it is still absent after the calls, and a leftover
// directory would fail them.
constexpr const char* kMissingDir = "/tmp/kw-no-such-keyring-dir";

// A fresh directory under /tmp, removed at the end of the test.
class TempDir {
 public:
  // If mkdtemp fails, path_ stays empty; the tests assert that it is not before they build file
  // names from it.
  TempDir() {
    char path[] = "/tmp/kw-test-XXXXXX";
    if (::mkdtemp(path) != nullptr) path_ = path;
  }
  // Cleans up whatever the test left inside. The error_code form is used because a destructor must
  // not let an exception out.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Keyring, DefaultHandleIsOnTheSystemKeyring) {
  const Keyring keyring;
  EXPECT_EQ(keyring.reader().gpg_homedir(), "/etc/pacman.d/gnupg");
  // Handles compare by value, so two separately built default handles are equal.
  EXPECT_EQ(keyring, Keyring{});
}

TEST(Keyring, WithHomedirTouchesNothingAndListingAMissingDirectoryFails) {
  // Created first so that it would record a child started by any of the calls below; the test ends
  // by requiring that there was none.
  ChildRecorder children;
  const ReadOnlyKeyring reader = Keyring::with_homedir(kMissingDir);
  EXPECT_EQ(reader.gpg_homedir(), kMissingDir);
  EXPECT_FALSE(fs::exists(kMissingDir));

  auto keys = run_awaitable(reader.list_keys());
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error(), Error(Error::KeyringNotInitialized{}));
  // Well-formed identifiers pass validation and fail only on the missing directory.
  for (const std::string keyid :
       {"DEADBEEF", "0123456789ABCDEF", "02FD1C7A934E614545849F19A6234074498E9CEE", "0xDEADBEEF"}) {
    auto signatures = run_awaitable(reader.list_signatures(keyid));
    ASSERT_FALSE(signatures.has_value());
    EXPECT_EQ(signatures.error(), Error(Error::KeyringNotInitialized{})) << keyid;
  }
  // Checked again after the listings, since a GnuPG started on a missing directory could have
  // created it.
  EXPECT_FALSE(fs::exists(kMissingDir));
  EXPECT_TRUE(children.pids().empty());
}

TEST(Keyring, ListingAnEmptyDirectoryCreatesNoKeyring) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const ReadOnlyKeyring reader = Keyring::with_homedir(dir.path());
  auto keys = run_awaitable(reader.list_keys());
  ASSERT_FALSE(keys.has_value());
  // A directory that exists but holds no keyring file gives the same error as a missing directory.
  EXPECT_EQ(keys.error(), Error(Error::KeyringNotInitialized{}));
  EXPECT_TRUE(fs::is_empty(dir.path()));  // GnuPG itself would have made pubring.kbx
}

TEST(Keyring, RejectedKeyIdentifiersRunNothing) {
  ChildRecorder children;
  // The directory is missing on purpose. Getting InvalidKeyId and not KeyringNotInitialized shows
  // that identifiers are checked before the directory is looked at.
  const Keyring keyring = detail::KeyringTestAccess::on_homedir(kMissingDir);
  // "0x1234567" has only 7 digits once the prefix is set aside, and "DEADBEEF;id" starts with a
  // valid identifier but is judged as a whole.
  for (const std::string keyid : {"", "abc", "ghijklmn", "0x1234567", "DEADBEEF;id"}) {
    auto signatures = run_awaitable(keyring.list_signatures(keyid));
    ASSERT_FALSE(signatures.has_value());
    const auto* invalid = signatures.error().get_if<Error::InvalidKeyId>();
    ASSERT_NE(invalid, nullptr) << signatures.error();
    EXPECT_EQ(invalid->keyid, keyid);
  }
  // One bad identifier anywhere in the list stops the whole run.
  const std::vector<std::vector<std::string>> lists = {
      {"mooooo7"}, {"DEADBEEF", "0123456789ABCDEF", "nothex!!"}, {"DEADBEEF", ""}};
  for (const auto& keyids : lists) {
    auto received = run_awaitable(keyring.receive_keys(keyids));
    ASSERT_FALSE(received.has_value());
    const auto* invalid = received.error().get_if<Error::InvalidKeyId>();
    ASSERT_NE(invalid, nullptr) << received.error();
    // Each list has its bad identifier last, so back() is the one the error must name; a new list
    // has to keep to that.
    EXPECT_EQ(invalid->keyid, keyids.back());
  }
  EXPECT_TRUE(children.pids().empty());
}

// An empty list is a success even on a missing directory and without root, so it returns before
// those checks.
TEST(Keyring, ReceivingNoKeysSucceedsAtOnce) {
  ChildRecorder children;
  const Keyring keyring = detail::KeyringTestAccess::on_homedir(kMissingDir);
  EXPECT_TRUE(run_awaitable(keyring.receive_keys({})).has_value());
  EXPECT_TRUE(children.pids().empty());
}

TEST(Keyring, RejectedKeyringNamesRunNothing) {
  ChildRecorder children;
  // There is no skip for ordinary users here: names are checked before the caller's rights and
  // before the directory, so the result is the same for everyone.
  const Keyring keyring = detail::KeyringTestAccess::on_homedir(kMissingDir);
  const std::vector<std::string> names = {"",
                                          "arch;linux",
                                          "archlinux & rm -rf /tmp/x",
                                          "archlinux | cat /etc/shadow",
                                          "archlinux`touch /tmp/kw-pwned`",
                                          "$(touch /tmp/kw-pwned)",
                                          "--help",
                                          "../../../tmp/evil",
                                          "sub/dir",
                                          "arch linux"};
  // A failed ASSERT leaves only the function it is in. Inside this lambda it ends the check of one
  // name, and the loop goes on with the next; the trace set in the loop tells which name failed.
  const auto expect_rejected = [](const std::expected<void, Error>& result,
                                  const std::string& name) {
    ASSERT_FALSE(result.has_value());
    const auto* invalid = result.error().get_if<Error::InvalidKeyringName>();
    ASSERT_NE(invalid, nullptr) << result.error();
    EXPECT_EQ(invalid->name, name);
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // A good name before the bad one must not get through either.
    expect_rejected(run_awaitable(keyring.populate({"archlinux", name})), name);
    // The second entry point gets the bad name alone, with a limit and a token set, so neither
    // path skips validation.
    const OperationOptions options{.timeout_secs = 5, .cancel_token = CancellationToken{}};
    expect_rejected(run_awaitable(keyring.populate_with_options({name}, options)), name);
  }
  EXPECT_TRUE(children.pids().empty());
  // Two of the names would create this file if a shell ever interpreted them.
  EXPECT_FALSE(fs::exists("/tmp/kw-pwned"));
}

TEST(Keyring, WritingAMissingKeyringIsNotInitialized) {
  // Only root gets as far as the missing directory here; other users lack the right to write.
  if (::geteuid() != 0) GTEST_SKIP() << "pacman-key writes only as root";
  ChildRecorder children;
  const Keyring keyring = detail::KeyringTestAccess::on_homedir(kMissingDir);
  auto populated = run_awaitable(keyring.populate({"archlinux"}));
  ASSERT_FALSE(populated.has_value());
  EXPECT_EQ(populated.error(), Error(Error::KeyringNotInitialized{}));
  auto received = run_awaitable(keyring.receive_keys({"DEADBEEF"}));
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error(), Error(Error::KeyringNotInitialized{}));
  EXPECT_TRUE(children.pids().empty());
  EXPECT_FALSE(fs::exists(kMissingDir));
}

// Runs check in a child process that has dropped root for the user "nobody"; true when every
// expectation held there.
template <typename Check>
bool holds_as_nobody(Check check) {
  // Dropping root cannot be undone in the same process, so it is done in a child and the tests
  // that follow keep their rights. A failed expectation in the child would not reach the parent's
  // GoogleTest, so check returns a bool that travels back as the exit status.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to go first: once the user is no longer root, setgid would be refused. Status
    // 2 marks a failed drop, so it cannot pass for a check that held.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal did not exit normally and counts as a failure too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Keyring, CallersWithoutTheRightsGetPermissionDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The keyring file has to be there, or the listing could end as not initialised and never reach
  // the question of rights.
  std::ofstream(dir.path() + "/pubring.gpg") << "";
  ::chmod(dir.path().c_str(), 0711);                     // others may enter but not list
  ::chmod((dir.path() + "/pubring.gpg").c_str(), 0600);  // nor read the keyring
  const std::string homedir = dir.path();
  // The child has its own copy of the parent's memory after the fork, so captures by reference
  // work there.
  EXPECT_TRUE(holds_as_nobody([&] {
    const Keyring writer = detail::KeyringTestAccess::on_homedir(homedir);
    auto populated = run_awaitable(writer.populate({"archlinux"}));
    auto keys = run_awaitable(Keyring::with_homedir(homedir).list_keys());
    // error() may only be called on a result without a value, so each one is tested before its
    // error is read.
    return !populated && populated.error() == Error(Error::PermissionDenied{}) && !keys &&
           keys.error() == Error(Error::PermissionDenied{});
  }));
}

// Regression: listings had no time limit, so a GnuPG that hung (here on a keyring it cannot
// open: a pipe with no writer) hung the listing for ever.
TEST(Keyring, HungListingEndsWithTheListingTimeLimit) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Opening a pipe for reading blocks until someone opens it for writing, and nobody does. The
  // file has a keyring's name, so the directory passes as initialised and gpg is started.
  ASSERT_EQ(::mkfifo((dir.path() + "/pubring.kbx").c_str(), 0600), 0);
  ChildRecorder children;
  // The limit is shared by all handles, so one second applies to both listings below.
  detail::KeyringTestAccess::set_listing_timeout(1);
  const ReadOnlyKeyring reader = Keyring::with_homedir(dir.path());
  auto keys = run_awaitable(reader.list_keys());
  auto signatures = run_awaitable(reader.list_signatures("DEADBEEF"));
  // Restored before the first ASSERT: a fatal failure would leave the test early, and later tests
  // would run with the one-second limit.
  detail::KeyringTestAccess::set_listing_timeout(kListingTimeoutSecs);
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error(), Error(Error::Timeout{1}));
  ASSERT_FALSE(signatures.has_value());
  EXPECT_EQ(signatures.error(), Error(Error::Timeout{1}));
  // One child for each listing, so the signature listing was also started and stopped by the
  // limit.
  ASSERT_EQ(children.pids().size(), 2u);
  for (const int pid : children.pids()) EXPECT_TRUE(keyward::testing::group_is_gone(pid));
}

// Regression: gpg was looked up in the caller's PATH, so any folder earlier in it supplied the
// keyring's contents.
TEST(Keyring, ListingIgnoresAGpgEarlierInTheCallersPath) {
  TempDir keyring_dir;
  TempDir bin_dir;
  ASSERT_FALSE(keyring_dir.path().empty());
  ASSERT_FALSE(bin_dir.path().empty());
  // An empty file is enough for the directory to count as a keyring, while the real gpg finds no
  // keys in it.
  std::ofstream(keyring_dir.path() + "/pubring.kbx") << "";  // an empty keyring
  const std::string fake_gpg = bin_dir.path() + "/gpg";
  // The script prints a complete key in gpg's listing format. If it were run, the listing would
  // succeed with one key in place of none.
  std::ofstream(fake_gpg)
      << "#!/bin/sh\n"
         "echo 'pub:f:4096:1:0123456789ABCDEF:1600000000:::f:::scSC::::::23::0:'\n"
         "echo 'fpr:::::::::0000000000000000000000000123456789ABCDEF:'\n"
         "echo 'uid:f::::1600000000::00::Impostor <evil@example.org>::::::::::0:'\n";
  // Without the execute bit a PATH search would pass over the script, and the test would succeed
  // without proving anything.
  fs::permissions(fake_gpg, fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  // The value is copied because the pointer from getenv may no longer be valid after setenv.
  const std::string saved_path = old_path != nullptr ? old_path : "/usr/bin:/bin";
  ::setenv("PATH", (bin_dir.path() + ":" + saved_path).c_str(), 1);
  // The changed PATH is in force for this call alone and is put back before any check can end the
  // test.
  auto keys = run_awaitable(Keyring::with_homedir(keyring_dir.path()).list_keys());
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  EXPECT_TRUE(keys->empty());
}

TEST(Keyring, SystemKeyringListsKeysWhenItHasBeenPopulated) {
  // GnuPG keeps its public keys in either of these files, depending on its version, so the keyring
  // counts as missing only when both are absent.
  if (!fs::exists("/etc/pacman.d/gnupg/pubring.gpg") &&
      !fs::exists("/etc/pacman.d/gnupg/pubring.kbx")) {
    const Keyring keyring;
    auto keys = run_awaitable(keyring.list_keys());
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error(), Error(Error::KeyringNotInitialized{}));
    // The skip comes after the checks, so a machine without a system keyring still tests the
    // not-initialised error.
    GTEST_SKIP() << "the system keyring has not been initialised on this machine";
  }
  const Keyring keyring;
  auto keys = run_awaitable(keyring.list_keys());
  ASSERT_TRUE(keys.has_value()) << keys.error();
  EXPECT_FALSE(keys->empty());
}

}  // namespace
}  // namespace keyward
