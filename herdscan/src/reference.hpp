// Loading the reference cow: from a local file, or from the operator's own site.
#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cc_index.hpp"
#include "http_client.hpp"

namespace herdscan {

// The whole file as stored; fails unless it can be read and is valid UTF-8.
std::expected<std::string, FatalError> read_reference_file(const std::string& path);

// Prints the loading line to `out`, then reads `path`, or without a path fetches
// `reference_url` (a status outside 200..299 fails: an error page is no reference). The text
// is returned unchanged.
std::expected<std::string, FatalError> get_reference_cow(HttpClient& client,
                                                         std::string_view reference_url,
                                                         const std::optional<std::string>& path,
                                                         std::ostream& out);

}  // namespace herdscan
