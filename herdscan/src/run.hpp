// One herdscan run: discovery in both archives, merging, listing, retrieval and verdicts.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <ostream>

#include "cc_index.hpp"
#include "cli.hpp"
#include "http_client.hpp"
#include "settings.hpp"

namespace herdscan {

// Blocks the run for the given time; the pacing of requests to the archives goes through it.
using Pause = std::function<void(std::chrono::milliseconds)>;

inline constexpr std::chrono::milliseconds kPauseAfterCollection{300};
inline constexpr std::chrono::milliseconds kPauseAfterCandidate{500};

// Runs everything after the client is built, writing the report to `out`. Fails only when
// the reference or the Common Crawl collection list cannot be had.
std::expected<void, FatalError> run(const Args& args, const Settings& settings,
                                    HttpClient& client, std::ostream& out, const Pause& pause);

}  // namespace herdscan
