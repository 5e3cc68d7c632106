// Runs one outside program as a child process on Boost.Asio: separate arguments and no shell,
// a fixed minimal environment, standard input from /dev/null, standard output and standard
// error read to their end while the exit is awaited, and the whole run (the exit and both
// streams) raced against an optional time limit and cancellation token. The child leads its own
// process group; when the run ends, however it ends, whatever is left of that group is killed
// (GnuPG's daemons detach into their own sessions and are left alone) and the child is reaped
// before run_child completes.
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

// The whole environment of every child: programs are found in the system folders only, and
// messages are in the untranslated locale. Nothing of the caller's environment (PATH, HOME,
// GNUPGHOME, GPG_AGENT_INFO, LANG, ...) reaches the child.
inline constexpr const char* kChildPath = "/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr const char* kChildLocale = "C";

// Bytes of standard error kept; the rest is read and dropped so that the child never blocks.
inline constexpr std::size_t kStderrLimit = std::size_t{1} << 20;
// Bytes of standard output accepted; more fails the run with Command (file_too_large).
inline constexpr std::size_t kStdoutLimit = std::size_t{256} << 20;

struct ChildRequest {
  std::string program = {};            // a path, or a name found in kChildPath's folders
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

// The absolute path of the executable file called name in kChildPath's folders (the first
// found), or no_such_file_or_directory. A name holding a "/" is returned unchanged.
std::expected<std::string, std::error_code> find_system_program(const std::string& name);

// Starts the program and waits until it has exited and closed both output streams (a
// descendant that keeps a stream open holds the run). Errors: Command (it could not start,
// waiting or reading its output failed, or the output passed kStdoutLimit),
// StderrCaptureFailed, Timeout and Cancelled (the limit or the token came before the run
// ended). A token that has already fired gives Cancelled without starting anything. An
// unsuccessful exit status is not an error here: the caller judges ChildExit::status.
boost::asio::awaitable<std::expected<ChildExit, Error>> run_child(ChildRequest request);

// Test seam: from now on, observer is called with the process id (which is also the process
// group id) of every child started, on the starting thread. An empty function removes it.
void set_child_observer(std::function<void(int pid)> observer);

}  // namespace keyward::detail
