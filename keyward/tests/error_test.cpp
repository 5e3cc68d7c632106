/*
 * Checks the library's plain value types without starting a keyring tool. Errors are compared with
 * exact message texts, through message() and through the stream operator, and their variant access
 * and equality are tried. Validity levels are checked for number, name and hashing, and
 * cancellation tokens for the state that copies share. The table tests walk rows of input and
 * expected result, so a new case is a new row.
 */
#include "keyward/error.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <unordered_map>

#include "keyward/types.hpp"

namespace keyward {
namespace {

TEST(ErrorMessage, NamesEachVariantsData) {
  // One row for each of the ten alternatives, plus edge cases. In "line one\nline two\n" the final
  // newline is dropped and the inner one is printed as the four characters \x0A, which keeps a
  // message on one line. Empty standard error also drops the colon after the status.
  const std::pair<Error, std::string> cases[] = {
      {Error::Command{std::make_error_code(std::errc::no_such_file_or_directory)},
       "the keyring tool could not be run or read: No such file or directory"},
      {Error::PacmanKey{1, "==> ERROR: no keyring\n"},
       "the keyring tool exited with status 1: ==> ERROR: no keyring"},
      {Error::PacmanKey{2, "line one\nline two\n"},
       "the keyring tool exited with status 2: line one\\x0Aline two"},
      {Error::PacmanKey{137, ""}, "the keyring tool exited with status 137"},
      {Error::InvalidKeyId{"abc", "too short"}, "invalid key identifier 'abc': too short"},
      {Error::InvalidKeyId{"a\nb\x1B[31m", "r"}, "invalid key identifier 'a\\x0Ab\\x1B[31m': r"},
      {Error::InvalidKeyringName{"a;b", "holds ';'"}, "invalid keyring name 'a;b': holds ';'"},
      {Error::KeyNotFound{"0xDEADBEEF"}, "key 0xDEADBEEF is not in the keyring"},
      {Error::KeyringNotInitialized{}, "the keyring has not been initialised"},
      {Error::PermissionDenied{},
       "permission denied: the operation needs rights the caller does not have"},
      {Error::Timeout{30}, "the keyring tool did not finish within 30 s and was killed"},
      {Error::Cancelled{}, "the operation was cancelled"},
      {Error::StderrCaptureFailed{}, "collecting the keyring tool's standard error failed"},
  };
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(error.message(), message);
    std::ostringstream printed;
    printed << error;
    EXPECT_EQ(printed.str(), message);
  }
}

TEST(Error, KeepsItsVariantAndData) {
  const Error error = Error::PacmanKey{3, "bad"};
  EXPECT_TRUE(error.is<Error::PacmanKey>());
  EXPECT_FALSE(error.is<Error::Timeout>());
  ASSERT_NE(error.get_if<Error::PacmanKey>(), nullptr);
  EXPECT_EQ(error.get_if<Error::PacmanKey>()->status, 3);
  EXPECT_EQ(error.get_if<Error::Timeout>(), nullptr);
  // Pins the order of the alternatives: PacmanKey comes second, so reordering them fails here.
  EXPECT_EQ(error.variant().index(), 1u);
  EXPECT_EQ(Error(Error::Timeout{5}), Error(Error::Timeout{5}));
  EXPECT_NE(Error(Error::Timeout{5}), Error(Error::Timeout{6}));
  EXPECT_EQ(std::variant_size_v<Error::Variant>, 10u);
}

TEST(KeyValidity, HasFixedValuesPrintsItsNameAndKeysAHashMap) {
  const std::pair<KeyValidity, std::string> levels[] = {
      {KeyValidity::Unknown, "Unknown"}, {KeyValidity::Undefined, "Undefined"},
      {KeyValidity::Never, "Never"},     {KeyValidity::Marginal, "Marginal"},
      {KeyValidity::Full, "Full"},       {KeyValidity::Ultimate, "Ultimate"},
      {KeyValidity::Expired, "Expired"}, {KeyValidity::Revoked, "Revoked"},
  };
  std::unordered_map<KeyValidity, int> counts;
  int value = 0;
  for (const auto& [level, name] : levels) {
    // The table must stay in numeric order, since the expected value is just a counter running
    // from 0 to 7.
    EXPECT_EQ(static_cast<int>(level), value++);
    EXPECT_EQ(to_string(level), name);
    std::ostringstream printed;
    printed << level;
    EXPECT_EQ(printed.str(), name);
    // Counting each level twice shows that equal levels hash to one entry: eight entries, each
    // with a count of 2.
    ++counts[level];
    ++counts[level];
  }
  EXPECT_EQ(counts.size(), 8u);
  EXPECT_EQ(counts.at(KeyValidity::Full), 2);
}

TEST(CancellationToken, CopiesShareOneStateThatFiresOnce) {
  CancellationToken token;
  const CancellationToken copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  int fired = 0;
  // A stop callback runs inside the call that requests the stop, so fired is up to date as soon as
  // cancel() returns.
  std::stop_callback count(copy.stop_token(), [&] { ++fired; });
  token.cancel();
  token.cancel();
  CancellationToken(copy).cancel();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(CancellationToken{}.is_cancelled());  // a new token is a new state
}

}  // namespace
}  // namespace keyward
