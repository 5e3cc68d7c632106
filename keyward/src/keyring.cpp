/*
 * Implements the reading and writing keyring handles by running gpg and pacman-key as child
 * processes. A call first checks outside texts, then run_gpg_listing or run_pacman_key checks the
 * keyring directory, gets the tool's path from its shared ToolPath and awaits detail::run_child.
 * Listings go on to the parsers in detail, while writing calls report success or an Error. The
 * public coroutines catch exceptions and turn them into Error values, so callers have a single
 * failure channel to look at. State shared across the process is the two cached tool paths and the
 * listing time limit.
 */
#include "keyward/keyring.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

#include "child_process.hpp"
#include "gpg_listing.hpp"
#include "identifiers.hpp"
#include "keyring_test_access.hpp"
#include "utf8.hpp"

namespace keyward {
namespace {

using detail::ChildExit;
using detail::ChildRequest;

// The tools, each found once in the system folders (never through the caller's PATH) and then
// kept for the life of the process. A tool that is missing is looked for again next time.
class ToolPath {
 public:
  // Keeps the bare pointer, so the name must outlive this object; the two instances below pass
  // string literals.
  explicit ToolPath(const char* name) : name_(name) {}

  std::expected<std::string, Error> get() {
    // The lock is held during the search too, so that simultaneous first callers wait for one
    // lookup instead of each doing their own.
    const std::lock_guard lock(mutex_);
    if (!path_) {
      auto found = detail::find_system_program(name_);
      if (!found) return std::unexpected(Error::Command{found.error()});
      path_ = std::move(*found);
    }
    // Returns a copy made under the lock. The callers move from their copy into a ChildRequest,
    // which leaves the cached path intact.
    return *path_;
  }

 private:
  const char* name_;
  std::mutex mutex_;
  std::optional<std::string> path_;  // guarded by mutex_
};

// Construction just stores the name; the search waits for the first get(), so a missing tool shows
// up as an error of the call that needs it.
ToolPath gpg_tool("gpg");
ToolPath pacman_key_tool("pacman-key");

// Read once per listing, when its request is built, so a new value does not affect a listing that
// is already running. Atomic because listings may run on other threads than the one that stores
// it.
std::atomic<std::uint64_t> listing_timeout_secs{kListingTimeoutSecs};

// The error for an exception that escaped the machinery below: failures stay values.
Error error_from_exception(std::exception_ptr thrown) {
  // Rethrowing is the way to sort an exception_ptr by type. An unrecognised exception becomes a
  // plain io_error.
  try {
    std::rethrow_exception(thrown);
  } catch (const std::system_error& e) {
    return Error::Command{e.code()};
  } catch (const std::bad_alloc&) {
    return Error::Command{std::make_error_code(std::errc::not_enough_memory)};
  } catch (...) {
    return Error::Command{std::make_error_code(std::errc::io_error)};
  }
}

std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Checks that the keyring has been made before any program runs on it, so that reading never
// creates files: GnuPG would make an empty keybox and trust database in an empty directory.
std::expected<void, Error> check_keyring_exists(const std::string& homedir) {
  struct stat info {};
  if (::stat(homedir.c_str(), &info) != 0) {
    // ENOTDIR means that a parent in the path is a file, so there can be no keyring there either.
    if (errno == ENOENT || errno == ENOTDIR) return fail(Error::KeyringNotInitialized{});
    if (errno == EACCES) return fail(Error::PermissionDenied{});
    return fail(Error::Command{{errno, std::system_category()}});
  }
  // A path that exists but is not a directory counts as uninitialized, not as a system error.
  if (!S_ISDIR(info.st_mode)) return fail(Error::KeyringNotInitialized{});
  // Either public key file is enough. The first one that exists decides: an unreadable pubring.kbx
  // is an error even if a readable pubring.gpg lies next to it.
  for (const char* name : {"pubring.kbx", "pubring.gpg"}) {
    const std::string path = homedir + "/" + name;
    // AT_EACCESS tests with the effective user, the same identity that check_may_write looks at;
    // plain access() would use the real one. EACCES on this existence test means that the
    // directory cannot be searched, which must not pass for a missing file.
    if (::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) != 0) {
      if (errno == EACCES) return fail(Error::PermissionDenied{});
      continue;
    }
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
      if (errno == EACCES) return fail(Error::PermissionDenied{});
      return fail(Error::Command{{errno, std::system_category()}});
    }
    return {};
  }
  return fail(Error::KeyringNotInitialized{});
}

// pacman-key refuses every writing operation to anyone but root.
std::expected<void, Error> check_may_write(const std::string& homedir) {
  // Comes before the directory check, so a caller without root gets PermissionDenied even when the
  // keyring does not exist.
  if (::geteuid() != 0) return fail(Error::PermissionDenied{});
  return check_keyring_exists(homedir);
}

// One GnuPG listing of the keyring, read-only: no trust database check, colon records on
// standard output, status lines on standard error.
boost::asio::awaitable<std::expected<std::string, Error>> run_gpg_listing(
    std::string homedir, std::string command, std::optional<std::string> keyid) {
  // The parameters are taken by value because the coroutine frame must own them across the
  // co_await below.
  if (auto ready = check_keyring_exists(homedir); !ready) co_return fail(ready.error());
  auto gpg = gpg_tool.get();
  if (!gpg) co_return fail(gpg.error());
  ChildRequest request{
      .program = std::move(*gpg),
      .args = {"--homedir", homedir, "--no-permission-warning", "--batch", "--no-tty",
               "--no-auto-check-trustdb", "--with-colons", "--fixed-list-mode", "--status-fd", "2",
               command},
      .capture_stdout = true,
      .timeout_secs = listing_timeout_secs.load(),
  };
  if (keyid) {
    // Ends the options, so that what follows is read as a key and not as a switch. Without a keyid
    // the command lists the whole keyring.
    request.args.emplace_back("--");
    request.args.push_back(*keyid);
  }
  auto exited = co_await detail::run_child(std::move(request));
  if (!exited) co_return fail(exited.error());
  if (exited->status != 0) {
    // A missing key can only be told apart when one was asked for; other non-zero exits become
    // PacmanKey, although the tool here is gpg.
    if (keyid && detail::status_reports_missing_key(exited->stderr_bytes)) {
      co_return fail(Error::KeyNotFound{*keyid});
    }
    // Status lines and human messages share standard error (--status-fd 2), so the status lines
    // are taken out before the rest becomes message text.
    co_return fail(Error::PacmanKey{
        exited->status, detail::utf8_lossy(detail::without_status_lines(exited->stderr_bytes))});
  }
  co_return std::move(exited->stdout_bytes);
}

// One pacman-key run on the keyring: pacman-key --gpgdir DIR OPERATION -- OPERANDS...
boost::asio::awaitable<std::expected<void, Error>> run_pacman_key(std::string homedir,
                                                                  std::string operation,
                                                                  std::vector<std::string> operands,
                                                                  OperationOptions options) {
  if (auto allowed = check_may_write(homedir); !allowed) co_return fail(allowed.error());
  auto pacman_key = pacman_key_tool.get();
  if (!pacman_key) co_return fail(pacman_key.error());
  ChildRequest request{
      .program = std::move(*pacman_key),
      .args = {"--gpgdir", homedir, operation, "--"},
      .timeout_secs = options.timeout_secs,
      .cancel_token = std::move(options.cancel_token),
  };
  // Operands land after "--": receiving ABCD1234 runs --gpgdir DIR --recv-keys -- ABCD1234. The
  // strings are moved, so operands must not be read afterwards.
  request.args.insert(request.args.end(), std::make_move_iterator(operands.begin()),
                      std::make_move_iterator(operands.end()));
  auto exited = co_await detail::run_child(std::move(request));
  if (!exited) co_return fail(exited.error());
  // pacman-key reports a failure only through its exit status.
  if (exited->status != 0) {
    co_return fail(Error::PacmanKey{exited->status, detail::utf8_lossy(exited->stderr_bytes)});
  }
  co_return std::expected<void, Error>{};
}

}  // namespace

void detail::KeyringTestAccess::set_listing_timeout(std::uint64_t secs) {
  listing_timeout_secs.store(secs);
}

Result<std::vector<Key>> ReadOnlyKeyring::list_keys() const {
  try {
    auto listing = co_await run_gpg_listing(gpg_homedir_, "--list-keys", std::nullopt);
    if (!listing) co_return fail(listing.error());
    co_return detail::parse_key_listing(*listing);
  } catch (...) {
    co_return fail(error_from_exception(std::current_exception()));
  }
}

Result<std::vector<Signature>> ReadOnlyKeyring::list_signatures(
    std::optional<std::string> keyid) const {
  try {
    if (keyid) {
      // Rejects a malformed identifier before any file is looked at or process started.
      if (auto valid = detail::validate_key_id(*keyid); !valid) co_return fail(valid.error());
    }
    auto listing = co_await run_gpg_listing(gpg_homedir_, "--list-sigs", std::move(keyid));
    if (!listing) co_return fail(listing.error());
    co_return detail::parse_signature_listing(*listing);
  } catch (...) {
    co_return fail(error_from_exception(std::current_exception()));
  }
}

Result<void> Keyring::receive_keys(std::vector<std::string> keyids) const {
  try {
    // Nothing to receive is a success, returned before the root and keyring checks, so it succeeds
    // for an ordinary user too.
    if (keyids.empty()) co_return std::expected<void, Error>{};
    // The whole list is checked first: one bad identifier refuses the call and none of the keys is
    // requested.
    for (const std::string& keyid : keyids) {
      if (auto valid = detail::validate_key_id(keyid); !valid) co_return fail(valid.error());
    }
    co_return co_await run_pacman_key(reader_.gpg_homedir(), "--recv-keys", std::move(keyids), {});
  } catch (...) {
    co_return fail(error_from_exception(std::current_exception()));
  }
}

Result<void> Keyring::populate(std::vector<std::string> keyrings) const {
  return populate_with_options(std::move(keyrings), OperationOptions{});
}

Result<void> Keyring::populate_with_options(std::vector<std::string> keyrings,
                                            OperationOptions options) const {
  try {
    // An empty list passes this loop and is still run, unlike in receive_keys; the command line
    // then ends at "--".
    for (const std::string& name : keyrings) {
      if (auto valid = detail::validate_keyring_name(name); !valid) co_return fail(valid.error());
    }
    co_return co_await run_pacman_key(reader_.gpg_homedir(), "--populate", std::move(keyrings),
                                      std::move(options));
  } catch (...) {
    co_return fail(error_from_exception(std::current_exception()));
  }
}

}  // namespace keyward
