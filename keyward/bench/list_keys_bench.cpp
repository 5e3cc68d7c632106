// How long list_keys takes on a keyring, against the same GnuPG listing started directly
// (posix_spawn, output to /dev/null) — the library's overhead is the difference.
//   keyward_list_keys_bench GNUPG_HOMEDIR [RUNS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keyward/keyring.hpp"

// POSIX leaves this declaration to the program. It hands the benchmark's own environment to the
// directly started gpg.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock is not moved by changes to the system time, and the double keeps fractions of a
// millisecond.
double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy because it sorts. The list must not be empty, which main ensures by making at least
// one run. For an even count the median is the upper of the two middle values: with 20 runs it is
// index 10, the eleventh smallest.
void print_figures(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  double total = 0;
  for (const double t : times) total += t;
  std::printf("%-34s median %7.1f ms  mean %7.1f ms  min %7.1f ms  max %7.1f ms\n", what,
              times[times.size() / 2], total / static_cast<double>(times.size()), times.front(),
              times.back());
}

// One run of the listing program as list_keys starts it, its output thrown away.
bool run_listing_directly(const std::string& homedir) {
  std::vector<std::string> args = {"gpg",
                                   "--homedir",
                                   homedir,
                                   "--no-permission-warning",
                                   "--batch",
                                   "--no-tty",
                                   "--no-auto-check-trustdb",
                                   "--with-colons",
                                   "--fixed-list-mode",
                                   "--status-fd",
                                   "2",
                                   "--list-keys"};
  // These pointers lead into the strings of args, so args must stay alive and unchanged until the
  // spawn; the null pointer marks the end of the list.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With both streams sent to /dev/null there is no pipe for the child to fill and block on.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "gpg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // Waits for the exit, so the caller's timing covers the child's whole run.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s GNUPG_HOMEDIR [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string homedir = argv[1];
  // atoi gives 0 for text that is not a number, and max turns that or a negative count into one
  // run.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const keyward::ReadOnlyKeyring reader = keyward::Keyring::with_homedir(homedir);

  std::vector<double> library_times, direct_times;
  std::size_t key_count = 0;
  for (int i = 0; i < runs; ++i) {
    // An io_context that has run out of work stays stopped until restarted, so each run gets a new
    // one, built before the clock starts.
    boost::asio::io_context io;
    const auto start = Clock::now();
    bool ok = false;
    boost::asio::co_spawn(io, reader.list_keys(), [&](std::exception_ptr, auto keys) {
      ok = keys.has_value();
      if (ok)
        key_count = keys->size();
      else
        std::fprintf(stderr, "list_keys: %s\n", keys.error().message().c_str());
    });
    // Returns once the coroutine and its completion handler are done, so the locals captured by
    // reference are still alive when the handler writes them.
    io.run();
    if (!ok) return 1;
    library_times.push_back(milliseconds_since(start));

    // Direct and library runs alternate, so a change in machine load partway through reaches both
    // lists.
    const auto direct_start = Clock::now();
    if (!run_listing_directly(homedir)) {
      std::fprintf(stderr, "gpg --list-keys failed\n");
      return 1;
    }
    direct_times.push_back(milliseconds_since(direct_start));
  }
  std::printf("keyring %s: %zu keys, %d runs each\n", homedir.c_str(), key_count, runs);
  print_figures("list_keys (library)", library_times);
  print_figures("gpg --list-keys (started directly)", direct_times);
  return 0;
}
