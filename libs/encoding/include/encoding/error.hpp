// Why a text could not be decoded: the error of every decoder in encoding/.
#pragma once

#include <cstddef>
#include <string>

namespace encoding {

struct Error {
  // Where the fault was found: the first byte that is wrong, or the text's length when the
  // text is too short or ends too early.
  std::size_t offset = 0;
  // Says what was wrong and names the offset. Never quotes the text, which may be a secret.
  std::string message;
};

}  // namespace encoding
