// Runs one outside program as a child process on Boost.Asio: separate arguments and no shell,
// standard input from /dev/null, standard output and standard error read concurrently while
// the exit is awaited, the exit raced against an optional time limit and cancellation token.
// The child leads its own process group, so a kill reaches every process it started (GnuPG's
// daemons detach into their own sessions and are left alone); a child is always reaped before
// run_child completes, whatever the outcome.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keyward/error.hpp"
#include "keyward/types.hpp"

namespace keyward::detail {

// Bytes of standard error kept; the rest is read and dropped so that the child never blocks.
inline constexpr std::size_t kStderrLimit = std::size_t{1} << 20;
// Bytes of standard output accepted; more fails the run with Command (file_too_large).
inline constexpr std::size_t kStdoutLimit = std::size_t{256} << 20;

struct ChildRequest {
  std::string program = {};            // searched in PATH unless it holds a "/"
  std::vector<std::string> args = {};  // argv[1...], each passed unchanged
  bool capture_stdout = false;         // otherwise standard output goes to /dev/null
  std::optional<std::uint64_t> timeout_secs = std::nullopt;
  std::optional<CancellationToken> cancel_token = std::nullopt;
};

struct ChildExit {
  std::int32_t status = 0;   // the exit code, or 128 + N when signal N ended the child
  std::string stdout_bytes;  // empty unless capture_stdout
  std::string stderr_bytes;  // the first kStderrLimit bytes
};

// Starts the program and waits for it. Errors: Command (it could not start, waiting or reading
// its output failed, or the output passed kStdoutLimit), StderrCaptureFailed, Timeout and
// Cancelled (the child's process group was killed, and the child reaped, first). A token that
// has already fired gives Cancelled without starting anything. An unsuccessful exit status is
// not an error here: the caller judges ChildExit::status.
boost::asio::awaitable<std::expected<ChildExit, Error>> run_child(ChildRequest request);

// Test seam: from now on, observer is called with the process id (which is also the process
// group id) of every child started, on the starting thread. An empty function removes it.
void set_child_observer(std::function<void(int pid)> observer);

}  // namespace keyward::detail
