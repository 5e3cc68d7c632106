// For the library's own tests only: a writing handle on a throw-away keyring directory, so
// that tests never change the system keyring, and a shorter time limit for listings.
#pragma once

#include <cstdint>
#include <string>

#include "keyward/keyring.hpp"

namespace keyward::detail {

struct KeyringTestAccess {
  static Keyring on_homedir(std::string gpg_homedir) {
    return Keyring(ReadOnlyKeyring(std::move(gpg_homedir)));
  }
  // Replaces kListingTimeoutSecs for every listing from now on (for the whole process).
  static void set_listing_timeout(std::uint64_t secs);
};

}  // namespace keyward::detail
