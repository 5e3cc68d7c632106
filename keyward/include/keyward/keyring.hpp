// Handles on pacman's OpenPGP keyring: ReadOnlyKeyring reads the keys and signatures of any
// GnuPG home directory; Keyring works on the system keyring and can also receive keys and
// populate it from the distribution's keyring files through pacman-key.
//
// Every operation except the constructors runs one child process (GnuPG or pacman-key) and
// returns an awaitable: co_await it on a Boost.Asio executor. While the child runs only the
// awaiting coroutine is suspended. The handle is borrowed, read-only, until the awaitable
// completes: keep it alive until then. Several operations may run at once on one handle, each
// with its own child. Key identifiers and keyring names are validated before anything runs;
// every argument reaches the child as a separate argument, never through a shell.
//
// The children: gpg and pacman-key are found once, on first use, in the system folders
// /usr/sbin, /usr/bin, /sbin and /bin (the caller's PATH is not consulted), and every child
// gets exactly the environment PATH=/usr/sbin:/usr/bin:/sbin:/bin and LC_ALL=C: nothing of the
// caller's (HOME, GNUPGHOME, LANG, ...) is passed on; the keyring's directory is always given
// on the command line. A run lasts until the tool has exited and closed its output streams;
// a time limit or token covers all of it, and when the run ends, whatever the tool left
// running in its process group is killed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keyward/error.hpp"
#include "keyward/types.hpp"

namespace keyward {

template <typename T>
using Result = boost::asio::awaitable<std::expected<T, Error>>;

// The time limit of every listing (list_keys, list_signatures): a GnuPG that hangs, e.g. on a
// keyring it cannot open, ends the listing with Timeout{kListingTimeoutSecs}.
inline constexpr std::uint64_t kListingTimeoutSecs = 60;

namespace detail {
struct KeyringTestAccess;  // lets the library's tests point a Keyring at a throw-away directory
}

// A read-only view of the keyring in one GnuPG home directory. Holds only the path: making
// one opens nothing and validates nothing.
class ReadOnlyKeyring {
 public:
  explicit ReadOnlyKeyring(std::string gpg_homedir) : gpg_homedir_(std::move(gpg_homedir)) {}

  const std::string& gpg_homedir() const noexcept { return gpg_homedir_; }

  // Every public key of the keyring with a 40-digit fingerprint, in the keyring's order.
  // Fails with KeyringNotInitialized when the directory or its public keyring does not exist,
  // PermissionDenied when it cannot be read, PacmanKey when the listing program fails, and
  // Timeout when it has not finished within kListingTimeoutSecs.
  Result<std::vector<Key>> list_keys() const;

  // The signatures on the key named by keyid (8, 16 or 40 hexadecimal digits, optionally after
  // "0x"), or on every key when keyid is absent. Fails with InvalidKeyId before anything runs,
  // KeyNotFound when no such key is in the keyring, and otherwise as list_keys.
  Result<std::vector<Signature>> list_signatures(std::optional<std::string> keyid) const;

  bool operator==(const ReadOnlyKeyring&) const = default;

 private:
  std::string gpg_homedir_;
};

// The system's pacman keyring, readable and writable. Writing goes through pacman-key and
// needs root.
class Keyring {
 public:
  // The GnuPG home directory of the system keyring.
  static constexpr const char* kSystemGpgHomedir = "/etc/pacman.d/gnupg";

  // A handle on the system keyring. Touches nothing.
  Keyring() : reader_(kSystemGpgHomedir) {}

  // A read-only handle on the keyring in gpg_homedir. Touches nothing; the directory need not
  // exist. A keyring opened this way can only be read.
  static ReadOnlyKeyring with_homedir(std::string gpg_homedir) {
    return ReadOnlyKeyring(std::move(gpg_homedir));
  }

  const ReadOnlyKeyring& reader() const noexcept { return reader_; }

  Result<std::vector<Key>> list_keys() const { return reader_.list_keys(); }
  Result<std::vector<Signature>> list_signatures(std::optional<std::string> keyid) const {
    return reader_.list_signatures(std::move(keyid));
  }

  // Fetches the keys from the keyserver (pacman-key --recv-keys). An empty list succeeds at
  // once. Every identifier is validated first (InvalidKeyId). No time limit of its own.
  Result<void> receive_keys(std::vector<std::string> keyids) const;

  // Imports the named keyrings of the distribution (pacman-key --populate), with no time limit
  // and no token. An empty list lets pacman-key import every keyring file it finds.
  Result<void> populate(std::vector<std::string> keyrings) const;

  // As populate, bounded by options: when the time limit runs out (Timeout) or the token fires
  // (Cancelled) the tool and every process it started are killed and reaped before the error
  // is returned. A token that fired before the call gives Cancelled and runs nothing.
  Result<void> populate_with_options(std::vector<std::string> keyrings,
                                     OperationOptions options) const;

  bool operator==(const Keyring&) const = default;

 private:
  friend struct detail::KeyringTestAccess;
  explicit Keyring(ReadOnlyKeyring reader) : reader_(std::move(reader)) {}

  ReadOnlyKeyring reader_;
};

}  // namespace keyward
