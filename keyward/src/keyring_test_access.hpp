// For the library's own tests only: a writing handle on a throw-away keyring directory, so
// that tests never change the system keyring.
#pragma once

#include <string>

#include "keyward/keyring.hpp"

namespace keyward::detail {

struct KeyringTestAccess {
  static Keyring on_homedir(std::string gpg_homedir) {
    return Keyring(ReadOnlyKeyring(std::move(gpg_homedir)));
  }
};

}  // namespace keyward::detail
