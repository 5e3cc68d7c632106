// The platform's asynchronous HTTP client: libcurl's multi interface driven from Asio
// coroutines, so that no I/O thread ever blocks. Each exchange uses its own connection; calls
// share nothing and may run concurrently from any coroutines and threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "http/error.hpp"
#include "http/request.hpp"

namespace http {

namespace detail {
struct CancellationState;
}

// Stops exchanges from outside: any thread may call cancel(), once or many times; the
// exchanges given this Cancellation end soon after with Error::Kind::cancelled (an exchange
// started after cancel() ends at once). Copies share their state.
class Cancellation {
 public:
  Cancellation();
  void cancel() const;
  bool cancelled() const;

  const std::shared_ptr<detail::CancellationState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::CancellationState> state_;
};

// Called with each piece of a streamed 2xx body as it arrives (pieces are not aligned to
// anything). Returning false stops the exchange (Error::Kind::cancelled). Runs on a strand of
// the calling coroutine's executor, never two at once; exceptions it throws end the exchange
// and are rethrown by stream().
using ChunkHandler = std::function<bool(std::string_view chunk)>;

// Sends `request` and collects the whole answer. Never throws.
boost::asio::awaitable<std::expected<Response, Error>> perform(Request request,
                                                               Cancellation cancellation = {});

// Sends `request` and hands a 2xx answer's body to `on_chunk` as it arrives instead of
// collecting it (Response::body stays empty; max_body_bytes does not apply). The body of an
// answer outside 2xx is collected as by perform(), bounded by max_error_body_bytes, and
// on_chunk is not called. Returns when the server ends the body; ends with an Error when the
// deadline passes, the connection breaks, the handler returns false or `cancellation` fires.
boost::asio::awaitable<std::expected<Response, Error>> stream(Request request,
                                                              ChunkHandler on_chunk,
                                                              Cancellation cancellation = {});

}  // namespace http
