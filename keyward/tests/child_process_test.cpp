/*
 * Runs real shell scripts and system tools through run_child and checks the outcome: exit status
 * and captured streams, or a Timeout, Cancelled or Command error. Where processes could be left
 * over, a ChildRecorder made before the run notes the child's pid, and was_reaped and
 * group_is_gone then look for remains. The children are real and the delays are real time, so the
 * tests need the usual system tools and some seconds to run. Long sleeps stand for processes that
 * would outlast the test if they were not killed.
 */
#include "child_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <thread>

#include "async_support.hpp"

namespace keyward::detail {
namespace {

using keyward::testing::ChildRecorder;
using keyward::testing::group_is_gone;
using keyward::testing::run_awaitable;
using keyward::testing::was_reaped;

// Arguments appended to args after this call reach the script as $0, $1 and so on, which
// ChildrenRunConcurrentlyOnOneThread uses to pass a path.
ChildRequest shell(std::string script) {
  return ChildRequest{.program = "sh", .args = {"-c", std::move(script)}, .capture_stdout = true};
}

TEST(RunChild, CollectsStatusAndBothStreams) {
  struct Case {
    std::string script;
    std::int32_t status;
    std::string out, err;
  } cases[] = {
      {"printf out; printf err >&2", 0, "out", "err"},
      {"printf 'a\\nb'; exit 3", 3, "a\nb", ""},
      {"printf bad >&2; exit 255", 255, "", "bad"},
      {"kill -9 $$", 128 + 9, "", ""},  // ended by a signal: 128 + its number
      {"kill -15 $$", 128 + 15, "", ""},
      {"cat", 0, "", ""},  // standard input is /dev/null: ends at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto exited = run_awaitable(run_child(shell(c.script)));
    ASSERT_TRUE(exited.has_value()) << exited.error();
    EXPECT_EQ(exited->status, c.status);
    EXPECT_EQ(exited->stdout_bytes, c.out);
    EXPECT_EQ(exited->stderr_bytes, c.err);
  }
}

TEST(RunChild, PassesEveryArgumentUnchangedWithoutAShell) {
  // A shell would alter these: it would run the substitutions, split at the space and the
  // semicolon and drop the empty text. "-n" and the non-ASCII word must pass through as plain data
  // too.
  const std::vector<std::string> args = {
      "$(touch /tmp/kw-pwned)", "a b", "; rm -rf x", "", "`id`", "-n", "caf\xC3\xA9"};
  // The printf tool repeats its format for every further argument, so each one comes back on its
  // own bracketed line and the empty one as "[]".
  ChildRequest request{.program = "printf", .args = {"[%s]\\n"}, .capture_stdout = true};
  request.args.insert(request.args.end(), args.begin(), args.end());
  auto exited = run_awaitable(run_child(request));
  ASSERT_TRUE(exited.has_value()) << exited.error();
  std::string expected;
  for (const std::string& arg : args) expected += "[" + arg + "]\n";
  EXPECT_EQ(exited->stdout_bytes, expected);
  EXPECT_FALSE(std::filesystem::exists("/tmp/kw-pwned"));
}

TEST(RunChild, MissingProgramIsACommandError) {
  auto exited = run_awaitable(run_child({.program = "kw-no-such-program-here"}));
  ASSERT_FALSE(exited.has_value());
  const auto* command = exited.error().get_if<Error::Command>();
  ASSERT_NE(command, nullptr) << exited.error();
  // Comparing with std::errc goes through the portable error condition, so the test does not
  // depend on the code's exact category.
  EXPECT_EQ(command->io_error, std::errc::no_such_file_or_directory);
}

TEST(RunChild, KeepsTheFirstMebibyteOfStandardErrorAndDrainsTheRest) {
  // 3 MiB on standard error: a reader that stopped at the limit would leave the child blocked.
  auto exited = run_awaitable(run_child(shell("head -c 3145728 /dev/zero >&2; printf done")));
  ASSERT_TRUE(exited.has_value()) << exited.error();
  EXPECT_EQ(exited->status, 0);
  // The script prints this after head has written its 3145728 bytes, so seeing it proves that the
  // pipe was emptied past the limit.
  EXPECT_EQ(exited->stdout_bytes, "done");
  EXPECT_EQ(exited->stderr_bytes.size(), kStderrLimit);
}

TEST(RunChild, TimeoutKillsTheWholeProcessGroupAndReapsTheChild) {
  // Must exist before the run, because the observer it installs hears just of children started
  // from then on.
  ChildRecorder children;
  // A grandchild that outlives its parent would keep the pipes open and the keyring busy.
  ChildRequest request = shell("sleep 300 & sleep 300");
  request.timeout_secs = 1;
  auto exited = run_awaitable(run_child(request));
  ASSERT_FALSE(exited.has_value());
  EXPECT_EQ(exited.error(), Error(Error::Timeout{1}));
  // The observer reports what the library starts, not what the shell forks, so the background
  // sleep is not counted.
  ASSERT_EQ(children.pids().size(), 1u);
  // Has to come before group_is_gone, which waits on the group itself and could reap the child,
  // making this check pass for the wrong reason.
  EXPECT_TRUE(was_reaped(children.pids()[0]));
  // The child's pid serves as the group id, which holds because the child leads a process group of
  // its own.
  EXPECT_TRUE(group_is_gone(children.pids()[0]));
}

TEST(RunChild, ZeroTimeoutStopsTheChildAtOnce) {
  ChildRecorder children;
  ChildRequest request = shell("sleep 60");
  // Zero is a real limit that expires at once; it does not mean "no limit".
  request.timeout_secs = 0;
  auto exited = run_awaitable(run_child(request));
  ASSERT_FALSE(exited.has_value());
  EXPECT_EQ(exited.error(), Error(Error::Timeout{0}));
  ASSERT_EQ(children.pids().size(), 1u);
  EXPECT_TRUE(was_reaped(children.pids()[0]));
}

// Regression: a limit converted to a signed duration without care wrapped to a negative one
// and ended every run at once.
TEST(RunChild, HugeTimeoutDoesNotFireEarly) {
  // Each value breaks a careless conversion: read as signed 64-bit, the first is -1 and the second
  // the lowest negative number. 2^40 seconds fits, but is about 1.1e21 nanoseconds, beyond the
  // 9.2e18 that a signed 64-bit count holds.
  for (const std::uint64_t secs : {std::numeric_limits<std::uint64_t>::max(),
                                   std::uint64_t{1} << 63, std::uint64_t{1} << 40}) {
    ChildRequest request = shell("sleep 0.2; exit 4");
    request.timeout_secs = secs;
    auto exited = run_awaitable(run_child(request));
    ASSERT_TRUE(exited.has_value()) << exited.error();
    // Status 4 shows that the script slept and reached its own exit, instead of being stopped by
    // the limit.
    EXPECT_EQ(exited->status, 4);
  }
}

TEST(RunChild, TokenFiredFromAnotherCoroutineKillsAndReaps) {
  ChildRecorder children;
  CancellationToken token;
  boost::asio::io_context io;
  std::optional<std::expected<ChildExit, Error>> result;
  ChildRequest request = shell("sleep 300 & sleep 300");
  // Copies of a token share one state, so firing the copy given to fire_later reaches the one in
  // the request.
  request.cancel_token = token;
  boost::asio::co_spawn(io, run_child(request),
                        [&](std::exception_ptr, auto value) { result = std::move(value); });
  auto fire_later = [](CancellationToken fired) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(300));
    co_await timer.async_wait(boost::asio::use_awaitable);
    fired.cancel();
    fired.cancel();  // a second fire changes nothing
  };
  boost::asio::co_spawn(io, fire_later(token), boost::asio::detached);
  // Returns once both coroutines have ended. They share this one thread, so the timer can fire
  // only if run_child suspends while it waits.
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), Error(Error::Cancelled{}));
  ASSERT_EQ(children.pids().size(), 1u);
  EXPECT_TRUE(was_reaped(children.pids()[0]));
  EXPECT_TRUE(group_is_gone(children.pids()[0]));
}

TEST(RunChild, TokenFiredFromAnotherThreadKillsAndReaps) {
  ChildRecorder children;
  CancellationToken token;
  ChildRequest request = shell("sleep 60");
  request.cancel_token = token;
  // Holds its own copy of the token, and jthread joins when the test ends, so the thread cannot
  // outlive it.
  std::jthread firing([token]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token.cancel();
  });
  auto exited = run_awaitable(run_child(request));
  ASSERT_FALSE(exited.has_value());
  EXPECT_EQ(exited.error(), Error(Error::Cancelled{}));
  ASSERT_EQ(children.pids().size(), 1u);
  EXPECT_TRUE(was_reaped(children.pids()[0]));
}

TEST(RunChild, TokenFiredBeforehandStartsNothing) {
  ChildRecorder children;
  CancellationToken token;
  token.cancel();
  ChildRequest request = shell("exit 0");
  request.cancel_token = token;
  auto exited = run_awaitable(run_child(request));
  ASSERT_FALSE(exited.has_value());
  EXPECT_EQ(exited.error(), Error(Error::Cancelled{}));
  // No pid was recorded, so the run was refused before a process was made, not started and then
  // killed.
  EXPECT_TRUE(children.pids().empty());
}

TEST(RunChild, UnfiredTokenAndLimitLeaveANormalRunAlone) {
  ChildRequest request = shell("printf ok; exit 2");
  request.timeout_secs = 30;
  // A token that is present but not fired, next to a limit far from reached, must not change the
  // result; status 2 is still a value and not an error.
  request.cancel_token = CancellationToken{};
  auto exited = run_awaitable(run_child(request));
  ASSERT_TRUE(exited.has_value()) << exited.error();
  EXPECT_EQ(exited->status, 2);
  EXPECT_EQ(exited->stdout_bytes, "ok");
}

// A caller may abandon the awaitable itself (here: a parallel group that a timer wins); the
// child must still be killed with its group and reaped.
TEST(RunChild, AbandonedByTheCallerStillKillsAndReaps) {
  ChildRecorder children;
  auto race = []() -> boost::asio::awaitable<std::size_t> {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, std::chrono::milliseconds(300));
    // wait_for_one cancels the loser as soon as one operation ends, but the group completes after
    // both have finished. By the time race() returns, run_child has therefore done its cleanup and
    // the checks below need no extra wait.
    auto [order, thrown, exited, timer_ec] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(executor, run_child(shell("sleep 300 & sleep 300")),
                                  boost::asio::deferred),
            timer.async_wait(boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    // The index of the operation that finished first: 0 is run_child, 1 the timer.
    co_return order[0];
  };
  EXPECT_EQ(run_awaitable(race()), 1u);  // the timer came first
  ASSERT_EQ(children.pids().size(), 1u);
  EXPECT_TRUE(was_reaped(children.pids()[0]));
  EXPECT_TRUE(group_is_gone(children.pids()[0]));
}

// Regression: once the tool had exited, its streams were read with no deadline, so a
// descendant holding them open ran a 2 s limit to 30 s (or for ever), and was left running.
TEST(RunChild, DescendantHoldingTheStreamsCannotEscapeTheTimeLimit) {
  ChildRecorder children;
  // The shell exits at once, but the background sleep inherits its output pipes, so end of file
  // would come after 30 seconds. The 2 second limit has to cover this reading phase too.
  ChildRequest request = shell("sleep 30 & echo started; exit 0");
  request.timeout_secs = 2;
  const auto started = std::chrono::steady_clock::now();
  auto exited = run_awaitable(run_child(request));
  const auto took = std::chrono::steady_clock::now() - started;
  std::cout << "ended after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
  ASSERT_FALSE(exited.has_value());
  // The shell itself ended with status 0, yet the run counts as timed out because its streams did
  // not close in time.
  EXPECT_EQ(exited.error(), Error(Error::Timeout{2}));
  ASSERT_EQ(children.pids().size(), 1u);
  EXPECT_TRUE(was_reaped(children.pids()[0]));
  EXPECT_TRUE(group_is_gone(children.pids()[0]));
}

// Regression: the same escape from the token.
TEST(RunChild, DescendantHoldingTheStreamsCannotEscapeTheToken) {
  ChildRecorder children;
  CancellationToken token;
  ChildRequest request = shell("sleep 30 & echo started; exit 0");
  request.cancel_token = token;
  std::jthread firing([token]() mutable {
    // The pause lets the shell exit first, so the token fires while the run is waiting on the
    // streams alone. No time limit is set, so the token is what ends the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token.cancel();
  });
  auto exited = run_awaitable(run_child(request));
  ASSERT_FALSE(exited.has_value());
  EXPECT_EQ(exited.error(), Error(Error::Cancelled{}));
  ASSERT_EQ(children.pids().size(), 1u);
  EXPECT_TRUE(group_is_gone(children.pids()[0]));
}

// Regression: a descendant that let go of the streams outlived a successful run.
TEST(RunChild, DescendantLeftBehindBySuccessfulRunIsKilled) {
  ChildRecorder children;
  // With its output redirected the sleep does not hold the pipes, so the run ends normally as soon
  // as the shell exits; killing the leftover group must not turn that success into an error.
  auto exited = run_awaitable(run_child(shell("sleep 30 >/dev/null 2>&1 & echo started")));
  ASSERT_TRUE(exited.has_value()) << exited.error();
  EXPECT_EQ(exited->status, 0);
  EXPECT_EQ(exited->stdout_bytes, "started\n");
  ASSERT_EQ(children.pids().size(), 1u);
  EXPECT_TRUE(was_reaped(children.pids()[0]));
  EXPECT_TRUE(group_is_gone(children.pids()[0]));
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // Stores the pointer, so name must outlive the object; the tests pass literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copies the old value into a string, because the pointer from getenv may no longer be valid
    // after setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again, not left behind as an empty one.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a newer value.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Regression: children inherited the caller's whole environment (GNUPGHOME included).
TEST(RunChild, ChildGetsOnlyTheMinimalEnvironment) {
  const ScopedEnv gnupghome("GNUPGHOME", "/tmp/kw-not-this-one");
  const ScopedEnv lang("LANG", "de_DE.UTF-8");
  auto exited = run_awaitable(run_child({.program = "env", .capture_stdout = true}));
  ASSERT_TRUE(exited.has_value()) << exited.error();
  // Compares the complete output, so one extra inherited variable, or a changed order, fails the
  // test.
  EXPECT_EQ(exited->stdout_bytes, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
}

// Regression: programs were looked up in the caller's PATH at every call, so a folder earlier
// in it could stand in for a system tool.
TEST(RunChild, ProgramsAreFoundInTheSystemFoldersOnly) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir_template[] = "/tmp/kw-path-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // One fake shares its name with a system tool and must lose to it; the other exists in this
  // folder alone and must not be found.
  for (const std::string name : {"printf", "kw-only-here"}) {
    std::ofstream(dir + "/" + name) << "#!/bin/sh\necho impostor\n";
    std::filesystem::permissions(dir + "/" + name, std::filesystem::perms::owner_all);
  }
  {
    // The inner block ends this object's life, so PATH is restored before the folder is removed.
    const ScopedEnv path("PATH", dir + ":/usr/bin:/bin");
    auto real = run_awaitable(
        run_child({.program = "printf", .args = {"%s", "real"}, .capture_stdout = true}));
    ASSERT_TRUE(real.has_value()) << real.error();
    EXPECT_EQ(real->stdout_bytes, "real");
    auto missing = run_awaitable(run_child({.program = "kw-only-here", .capture_stdout = true}));
    ASSERT_FALSE(missing.has_value());
    const auto* command = missing.error().get_if<Error::Command>();
    ASSERT_NE(command, nullptr) << missing.error();
    EXPECT_EQ(command->io_error, std::errc::no_such_file_or_directory);
  }
  std::filesystem::remove_all(dir);
  // value_or turns a failed lookup into an ordinary mismatch instead of an exception.
  EXPECT_EQ(find_system_program("sh").value_or(""), "/usr/bin/sh");
}

// The reader can only finish if the writer runs while it waits: on one thread, that holds only
// when waiting for a child suspends just the awaiting coroutine.
TEST(RunChild, ChildrenRunConcurrentlyOnOneThread) {
  char dir_template[] = "/tmp/kw-fifo-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string fifo = std::string(dir_template) + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  boost::asio::io_context io;
  std::optional<std::expected<ChildExit, Error>> reader, writer;
  // $0 is the pipe's path, pushed as the next argument. Opening a named pipe for reading blocks
  // until some process opens it for writing, so this child cannot finish alone.
  ChildRequest read_request = shell("read line < \"$0\"; printf \"got %s\" \"$line\"");
  read_request.args.push_back(fifo);
  read_request.timeout_secs = 20;  // fails the test instead of hanging it
  // The delay gives the reader time to be blocked already when the writer starts.
  ChildRequest write_request = shell("sleep 0.2; echo hello > \"$0\"");
  write_request.args.push_back(fifo);
  write_request.timeout_secs = 20;
  boost::asio::co_spawn(io, run_child(read_request),
                        [&](std::exception_ptr, auto value) { reader = std::move(value); });
  boost::asio::co_spawn(io, run_child(write_request),
                        [&](std::exception_ptr, auto value) { writer = std::move(value); });
  io.run();
  // Cleans up before the assertions, since a failing ASSERT returns from the test at once and
  // would leave the folder behind.
  std::filesystem::remove_all(dir_template);

  ASSERT_TRUE(reader && reader->has_value()) << (reader ? reader->error().message() : "no result");
  ASSERT_TRUE(writer && writer->has_value()) << (writer ? writer->error().message() : "no result");
  EXPECT_EQ((*reader)->stdout_bytes, "got hello");
  EXPECT_EQ((*writer)->status, 0);
}

}  // namespace
}  // namespace keyward::detail
