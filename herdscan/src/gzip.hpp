// Decoding of one gzip member held in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace herdscan {

// The decompressed bytes of the first gzip member of `data`; bytes after that member are
// ignored. Nothing when `data` does not start with a complete, valid member or when the
// output would exceed `max_output` bytes.
std::optional<std::string> gunzip_first_member(std::string_view data, std::size_t max_output);

}  // namespace herdscan
