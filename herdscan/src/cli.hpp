// The herdscan command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace herdscan {

inline constexpr double kDefaultThreshold = 0.8;

struct Args {
  std::optional<std::uint64_t> latest;   // search only the first N collections of the list
  bool list_only = false;                // stop after listing the discovered URLs
  std::optional<std::string> reference;  // local reference file; absent: fetch the default
  bool fetch_live = false;               // also request candidate URLs themselves
  double threshold = kDefaultThreshold;  // similarity at or above which a cow is close
  std::string sources = "all";           // "cc", "wayback" or "all" (judged by the run)
};

// What parsing ended with when it gave no Args: the parser has printed its help text (to
// standard output) or its usage error (to standard error); the program exits with `status`.
struct ParseExit {
  int status = 0;
};

// Parses the command line. Prints help and usage errors itself.
std::variant<Args, ParseExit> parse_args(int argc, const char* const* argv);

}  // namespace herdscan
