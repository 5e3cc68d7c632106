// Runs one prepared libcurl transfer on an Asio executor: the sockets are watched by Asio and
// the transfer advances through libcurl's multi interface, so no I/O thread ever blocks.
#pragma once

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace http::detail {

// The shared state of a Cancellation: the flag, and how to wake each transfer that watches it.
struct CancellationState {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_waker = 1;
  std::map<std::uint64_t, std::function<void()>> wakers;
};

// Performs `easy` (its URL, options and callbacks already set) to completion and returns
// libcurl's result for it, or CURLE_ABORTED_BY_CALLBACK once `cancellation` (may be null) is
// cancelled. The handle stays the caller's and must outlive the operation; its callbacks run on
// a strand of the calling coroutine's executor, never two at once. Each call uses its own multi
// handle, so calls share nothing and may run concurrently. The time limit is the handle's own
// (CURLOPT_TIMEOUT_MS); a transfer without one may wait forever.
boost::asio::awaitable<CURLcode> perform_transfer(CURL* easy, CancellationState* cancellation);

}  // namespace http::detail
