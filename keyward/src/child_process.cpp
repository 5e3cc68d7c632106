#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

namespace keyward::detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

std::mutex observer_mutex;
std::function<void(int)> child_observer;  // guarded by observer_mutex

void notify_observer(int pid) {
  const std::lock_guard lock(observer_mutex);
  if (child_observer) child_observer(pid);
}

std::error_code last_error() { return {errno, std::system_category()}; }

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// A close-on-exec pipe whose ends are numbered 3 or above, so that setting up the child's
// standard streams (0 to 2) can never overwrite one of them.
std::expected<Pipe, std::error_code> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(last_error());
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&pipe.read_end, &pipe.write_end}) {
    if (end->get() >= 3) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(last_error());
    *end = UniqueFd(moved);
  }
  return pipe;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

struct Spawned {
  pid_t pid = -1;
  UniqueFd stdout_read;  // invalid unless standard output is captured
  UniqueFd stderr_read;
};

std::expected<Spawned, std::error_code> spawn(const ChildRequest& request,
                                              const std::string& program) {
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());
  std::optional<Pipe> out_pipe;
  if (request.capture_stdout) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    out_pipe = std::move(*made);
  }

  SpawnSetup setup;
  int rc = ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = out_pipe ? ::posix_spawn_file_actions_adddup2(&setup.actions, out_pipe->write_end.get(), 1)
                  : ::posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0)
    rc = ::posix_spawn_file_actions_adddup2(&setup.actions, err_pipe->write_end.get(), 2);
  // Descriptors the caller opened without close-on-exec must not leak into the tool.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // Its own process group (so that a kill reaches its children too), no blocked signals, and
  // default dispositions (a caller that ignores SIGPIPE must not pass that on).
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(
        &setup.attributes,
        static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&setup.attributes, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));

  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  static const std::string path_entry = std::string("PATH=") + kChildPath;
  static const std::string locale_entry = std::string("LC_ALL=") + kChildLocale;
  std::array<char*, 3> envp = {const_cast<char*>(path_entry.c_str()),
                               const_cast<char*>(locale_entry.c_str()), nullptr};

  Spawned spawned;
  rc = ::posix_spawn(&spawned.pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                     envp.data());
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  spawned.stderr_read = std::move(err_pipe->read_end);
  if (out_pipe) spawned.stdout_read = std::move(out_pipe->read_end);
  return spawned;  // the write ends close here, in the parent
}

// Owns a started child until it has been reaped. If it is left before that (an error or an
// exception), it kills the child's process group and reaps the child, blocking briefly.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (reaped_) return;
    kill_group();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const { return pid_; }

  // SIGKILL to every process of the child's group. The group id cannot have been reused:
  // the child is not reaped yet.
  void kill_group() const {
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

  // Collects the exit status of a child that has exited (its pidfd is readable).
  std::expected<int, std::error_code> reap() {
    int status = 0;
    pid_t got = -1;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(last_error());
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

struct ReadOutcome {
  std::string bytes;
  bool over_limit = false;
  error_code error;
};

// Reads the descriptor to its end. Bytes past limit are read and dropped, so that the writer
// never blocks on a full pipe. A null descriptor reads as empty.
asio::awaitable<ReadOutcome> read_to_end(asio::posix::stream_descriptor* from, std::size_t limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  ReadOutcome outcome;
  if (from == nullptr) co_return outcome;
  std::array<char, 65536> buffer{};
  for (;;) {
    auto [ec, n] =
        co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    const std::size_t room = limit - outcome.bytes.size();
    outcome.bytes.append(buffer.data(), std::min(n, room));
    if (n > room) outcome.over_limit = true;
    if (ec == asio::error::eof) break;
    if (ec) {
      outcome.error = ec;
      break;
    }
  }
  co_return outcome;
}

// Everything a run waits for: both streams read to their end and the child's exit.
struct Collected {
  ReadOutcome out;
  ReadOutcome err;
  error_code exit_error;  // from waiting for the exit; the child is not reaped here
};

// Completes when the child has exited and both streams have ended, or early (with
// operation_aborted somewhere) when cancelled.
asio::awaitable<Collected> collect(asio::posix::stream_descriptor* out_fd,
                                   asio::posix::stream_descriptor& err_fd,
                                   asio::posix::stream_descriptor& exit_fd) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  auto [order, out_exception, out, err_exception, err, exit_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, read_to_end(out_fd, kStdoutLimit), asio::deferred),
          asio::co_spawn(executor, read_to_end(&err_fd, kStderrLimit), asio::deferred),
          exit_fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const std::exception_ptr& thrown : {out_exception, err_exception}) {
    if (thrown) std::rethrow_exception(thrown);
  }
  co_return Collected{std::move(out), std::move(err), exit_ec};
}

using TokenChannel = asio::experimental::concurrent_channel<void(error_code)>;

// Runs on whichever thread fires the token.
struct NotifyChannel {
  TokenChannel* channel;
  void operator()() const noexcept {
    try {
      channel->try_send(error_code{});
    } catch (...) {  // nothing to report to: the waiter then ends with the run or the timer
    }
  }
};

// Past this the limit is treated as none: no run lasts a century, and the timer must not overflow.
constexpr std::uint64_t kLongestTimeoutSecs = std::uint64_t{100} * 366 * 24 * 3600;

std::int32_t exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return wait_status;
}

}  // namespace

void set_child_observer(std::function<void(int pid)> observer) {
  const std::lock_guard lock(observer_mutex);
  child_observer = std::move(observer);
}

std::expected<std::string, std::error_code> find_system_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty())
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::string_view folders = kChildPath;
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
    std::string candidate = std::string(folder) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

asio::awaitable<std::expected<ChildExit, Error>> run_child(ChildRequest request) {
  if (request.cancel_token && request.cancel_token->is_cancelled()) {
    co_return std::unexpected(Error::Cancelled{});
  }
  auto program = find_system_program(request.program);
  if (!program) co_return std::unexpected(Error::Command{program.error()});
  auto spawned = spawn(request, *program);
  if (!spawned) co_return std::unexpected(Error::Command{spawned.error()});
  ChildGuard child(spawned->pid);
  notify_observer(spawned->pid);

  const auto executor = co_await asio::this_coro::executor;
  co_await asio::this_coro::throw_if_cancelled(false);
  // Readable once the child has exited: its exit is awaited like any other descriptor.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, spawned->pid, 0)));
  if (pidfd.get() < 0) co_return std::unexpected(Error::Command{last_error()});
  // Each descriptor passes to Asio only once Asio has taken it without throwing.
  asio::posix::stream_descriptor exit_fd(executor, pidfd.get());
  pidfd.release();
  asio::posix::stream_descriptor err_fd(executor, spawned->stderr_read.get());
  spawned->stderr_read.release();
  std::optional<asio::posix::stream_descriptor> out_fd;
  if (spawned->stdout_read.get() >= 0) {
    out_fd.emplace(executor, spawned->stdout_read.get());
    spawned->stdout_read.release();
  }

  // The limit and the token bound the whole run, the reading of both streams included: a
  // descendant that keeps a stream open cannot stretch it.
  asio::steady_timer timer(executor);
  if (request.timeout_secs && *request.timeout_secs <= kLongestTimeoutSecs) {
    timer.expires_after(std::chrono::seconds(static_cast<std::int64_t>(*request.timeout_secs)));
  } else {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  TokenChannel token_fired(executor, 1);
  std::optional<std::stop_callback<NotifyChannel>> on_cancel;
  if (request.cancel_token)
    on_cancel.emplace(request.cancel_token->stop_token(), NotifyChannel{&token_fired});

  auto [order, collect_exception, collected, timer_ec, token_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, collect(out_fd ? &*out_fd : nullptr, err_fd, exit_fd),
                         asio::deferred),
          timer.async_wait(asio::deferred), token_fired.async_receive(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  on_cancel.reset();

  // Whatever is left of the group goes now: everything after a stop, or descendants that
  // outlived the tool. The child is not reaped yet, so its group id cannot have been reused.
  child.kill_group();
  auto [exit_ec] = co_await exit_fd.async_wait(asio::posix::stream_descriptor::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
  if (exit_ec) co_return std::unexpected(Error::Command{exit_ec});  // the guard reaps it
  auto wait_status = child.reap();
  if (collect_exception) std::rethrow_exception(collect_exception);

  // A wait that ended with an error (e.g. the caller cancelled the whole operation) is no end
  // of the run, no time limit and no token.
  switch (order[0]) {
    case 0:
      break;
    case 1:
      if (timer_ec) co_return std::unexpected(Error::Command{timer_ec});
      co_return std::unexpected(Error::Timeout{request.timeout_secs.value_or(0)});
    default:
      if (token_ec) co_return std::unexpected(Error::Command{token_ec});
      co_return std::unexpected(Error::Cancelled{});
  }
  if (collected.exit_error) co_return std::unexpected(Error::Command{collected.exit_error});
  if (!wait_status) co_return std::unexpected(Error::Command{wait_status.error()});
  if (collected.err.error) co_return std::unexpected(Error::StderrCaptureFailed{});
  if (collected.out.error) co_return std::unexpected(Error::Command{collected.out.error});
  if (collected.out.over_limit) {
    co_return std::unexpected(Error::Command{std::make_error_code(std::errc::file_too_large)});
  }
  co_return ChildExit{exit_status_of(*wait_status), std::move(collected.out.bytes),
                      std::move(collected.err.bytes)};
}

}  // namespace keyward::detail
