// Boost.Beast server with one coroutine per connection (on its own strand) and one deadline
// keeper beside it.
#include "web/http_server.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <unordered_map>

#include "web/log.hpp"
#include "web/runtime.hpp"

namespace web {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Method method_of(http::verb verb) {
  switch (verb) {
    case http::verb::get:
      return Method::get;
    case http::verb::head:
      return Method::head;
    case http::verb::post:
      return Method::post;
    case http::verb::delete_:
      return Method::delete_;
    default:
      return Method::other;
  }
}

Request to_request(http::request<http::string_body>&& in) {
  Request r;
  r.method = method_of(in.method());
  std::string_view target = in.target();
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& field : in) {
    std::string name(field.name_string());
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    r.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  r.body = std::move(in.body());
  return r;
}

asio::awaitable<Response> call_async_handler(const Route& route, const Request& request,
                                             const PathParams& params) {
  std::optional<std::string> failure;
  try {
    co_return co_await route.async_handler(request, params);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "";
  }
  log::error("handler_failed", {{"path", route.pattern}, {"error", *failure}});
  co_return Response::text(500, "Internal error.\n");
}

Response call_handler(const Route& route, const Request& request, const PathParams& params) {
  try {
    return route.handler(request, params);
  } catch (const std::exception& e) {
    log::error("handler_failed", {{"path", route.pattern}, {"error", e.what()}});
  } catch (...) {
    log::error("handler_failed", {{"path", route.pattern}});
  }
  return Response::text(500, "Internal error.\n");
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A request may frame its body with Transfer-Encoding only as exactly "chunked": any other
// coding list ("chunked, identity", "xchunked", two fields) would leave its length to
// guesswork, and a body read as empty would be taken for the next request.
bool transfer_encoding_acceptable(const http::request_parser<http::string_body>& parser) {
  const auto& head = parser.get();
  auto count = head.count(http::field::transfer_encoding);
  if (count == 0) return true;
  if (count > 1) return false;
  std::string_view value = head[http::field::transfer_encoding];
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return ascii_iequals(value, "chunked") && parser.chunked();
}

// The head as a Request without a body, for the body gate.
Request head_of(const http::request_parser<http::string_body>& parser) {
  const auto& in = parser.get();
  Request r;
  r.method = method_of(in.method());
  std::string_view target = in.target();
  r.path = std::string(target.substr(0, target.find('?')));
  for (const auto& field : in) {
    std::string name(field.name_string());
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    r.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return r;
}

// Makes room for `wanted` descriptors (connections plus `reserve`) by raising the soft limit
// toward the hard one; returns how many connections fit.
std::size_t fit_connections(std::size_t wanted, std::size_t reserve) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  rlim_t needed = static_cast<rlim_t>(wanted + reserve);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return wanted;
  return limit.rlim_cur > reserve + 1 ? static_cast<std::size_t>(limit.rlim_cur) - reserve : 1;
}

// The deadline of a connection's read or write in progress, enforced by one timer per
// connection that wakes at most once a `tick` (the shortest timeout) while nothing is due.
// Setting or clearing it costs no timer operation: a per-operation expiry (Beast's) starts and
// cancels a timer for every read and write, which cost about as much as the rest of a small
// request. Used only from the connection's strand.
class IoDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `draining` is the server's: once set, a connection waiting idle for its next request is
  // closed (FIN) unless a request arrives within a short last call from the keeper's next
  // look (wake() makes that at once).
  IoDeadline(const asio::any_io_executor& executor, Clock::duration tick,
             const std::atomic<bool>& draining)
      : timer_(executor),
        tick_(std::max<Clock::duration>(tick, std::chrono::milliseconds(100))),
        draining_(draining) {}

  void start(Clock::duration allowed) { at_ = Clock::now() + allowed; }
  void clear() { at_ = Clock::time_point::max(); }
  // Whether the connection waits for a request of which nothing has arrived yet.
  void set_idle(bool idle) { idle_ = idle; }
  // Makes the keeper look now (after the server started draining).
  void wake() { timer_.cancel(); }
  asio::any_io_executor executor() { return timer_.get_executor(); }
  // The connection is done: the keeper ends without touching the stream again.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  // As stop(), without waking the keeper (for a connection's frame destroyed unfinished, as
  // when the event loop is destroyed); it ends at its next tick.
  void forget() { stopped_ = true; }

  // Closes `stream` when an operation outlives its deadline; ends at stop().
  static asio::awaitable<void> keep(std::shared_ptr<IoDeadline> self, beast::tcp_stream& stream) {
    while (!self->stopped_) {
      const auto now = Clock::now();
      if (self->at_ <= now) {
        stream.close();
        co_return;
      }
      auto wake_at = std::min(self->at_, now + self->tick_);
      if (self->idle_ && self->draining_.load() && !self->lingering_) {
        // A request that comes in meanwhile is read and answered (as the connection's last).
        // A busy client sends its next request the moment it has an answer: it gets a short
        // last call to do so, since a FIN sent just before that request arrives would leave it
        // unanswered. Then the peer is told (FIN) and what it still sends is read, for at most
        // a second: closing at once would reset a request it was sending at that moment.
        if (self->last_call_ == Clock::time_point::max()) self->last_call_ = now + kLastCall;
        beast::error_code ec;
        const bool nothing_came = stream.socket().available(ec) == 0 || ec;
        if (nothing_came && now >= self->last_call_) {
          stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
          self->lingering_ = true;
          self->at_ = std::min(self->at_, now + std::chrono::seconds(1));
          continue;
        }
        if (!nothing_came) self->idle_ = false;
        wake_at = std::min(wake_at, self->last_call_);
      }
      self->timer_.expires_at(wake_at);
      co_await self->timer_.async_wait(kTuple);
    }
  }

 private:
  asio::steady_timer timer_;
  Clock::duration tick_;
  Clock::time_point at_ = Clock::time_point::max();
  bool stopped_ = false;
  bool idle_ = false;
  bool lingering_ = false;  // told to go while idle; closed by the deadline if it stays
  // While draining, how long an idle connection may still bring one last request.
  static constexpr std::chrono::milliseconds kLastCall{200};
  Clock::time_point last_call_ = Clock::time_point::max();  // set when draining finds it idle
  const std::atomic<bool>& draining_;
};

}  // namespace

struct HttpServer::Impl {
  asio::io_context& io;
  asio::thread_pool* workers;           // null for a server whose routes all run on I/O threads
  asio::thread_pool* provider_threads;  // likewise
  std::shared_ptr<const Router> router;
  ServerLimits limits;
  BodyGate gate;
  tcp::acceptor acceptor;  // on a strand of its own: stop() closes it from another thread
  std::uint16_t port = 0;  // the bound port, still known once the acceptor is closed
  std::atomic<std::size_t> connections{0};
  std::atomic<std::int64_t> last_refusal_log{0};

  // The graceful stop.
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> draining{false};  // set once the listener is closed
  std::mutex lock;
  std::function<void(bool)> on_stopped;  // guarded by lock
  std::optional<asio::steady_timer> grace_timer;
  // The open connections' deadline keepers, for stop() to wake. Shared with the connections:
  // a connection's frame may be destroyed with the I/O context, after the server.
  struct Live {
    std::mutex lock;
    std::unordered_map<const IoDeadline*, std::weak_ptr<IoDeadline>> keepers;  // guarded by lock
  };
  std::shared_ptr<Live> live = std::make_shared<Live>();

  Impl(asio::io_context& io_, asio::thread_pool* workers_, asio::thread_pool* provider_,
       std::shared_ptr<const Router> router_, ServerLimits limits_, BodyGate gate_)
      : io(io_),
        workers(workers_),
        provider_threads(provider_),
        router(std::move(router_)),
        limits(limits_),
        gate(std::move(gate_)),
        acceptor(asio::make_strand(io_)) {}

  // Calls the stop's `done` once.
  void stopped(bool drained) {
    std::function<void(bool)> done;
    {
      std::lock_guard guard(lock);
      done = std::exchange(on_stopped, nullptr);
    }
    if (done) done(drained);
  }

  asio::awaitable<Response> respond(Request request) {
    auto found = router->match(request.method, request.path);
    if (auto* status = std::get_if<unsigned>(&found))
      co_return Response::text(*status, *status == 404 ? "Not found.\n" : "Method not allowed.\n");
    auto& match = std::get<RouteMatch>(found);
    if (match.route->async_handler) {
      auto answer = call_async_handler(*match.route, request, match.params);
      co_return co_await std::move(answer);
    }
    if (match.route->execution == Execution::io_thread)
      co_return call_handler(*match.route, request, match.params);
    const Route& route = *match.route;
    const PathParams& params = match.params;
    auto work = [&route, &request, &params] { return call_handler(route, request, params); };
    auto* pool = route.execution == Execution::provider ? provider_threads : workers;
    if (!pool) {
      log::error("no_threads_for_route", {{"path", request.path}});
      co_return Response::text(500, "Internal error.\n");
    }
    co_return co_await run_on_worker(pool->get_executor(), work);
  }

  static http::response<http::string_body> to_wire(Response&& r, unsigned version, bool head,
                                                   bool keep_alive) {
    http::response<http::string_body> out;
    out.version(version);
    out.result(r.status);
    for (auto& [name, value] : r.headers) out.insert(name, value);
    std::size_t size = r.body.size();
    out.body() = std::move(r.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    if (head) {
      out.body().clear();
      out.content_length(size);
    }
    return out;
  }

  asio::awaitable<void> write(beast::tcp_stream& stream, IoDeadline& deadline, Response r,
                              unsigned version, bool head, bool keep_alive, bool& ok) {
    auto out = to_wire(std::move(r), version, head, keep_alive);
    deadline.start(limits.write_timeout);
    auto [ec, n] = co_await http::async_write(stream, out, kTuple);
    deadline.clear();
    ok = !ec;
  }

  // The answer to a request that could not be read, if it deserves one.
  static std::optional<Response> refusal_for(const beast::error_code& ec) {
    if (ec == http::error::body_limit) return Response::text(413, "Request body too large.\n");
    if (ec == http::error::header_limit) return Response::text(431, "Request header too large.\n");
    if (ec.category() == make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return Response::text(400, "Malformed request.\n");
    return std::nullopt;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    auto deadline = std::make_shared<IoDeadline>(
        stream.get_executor(),
        std::min({limits.head_timeout, limits.body_timeout, limits.write_timeout}), draining);
    asio::co_spawn(stream.get_executor(), IoDeadline::keep(deadline, stream), asio::detached);
    {
      std::lock_guard guard(live->lock);
      live->keepers.emplace(deadline.get(), deadline);
    }
    struct Forget {
      std::shared_ptr<Live> live;
      IoDeadline& deadline;
      ~Forget() {
        deadline.forget();
        std::lock_guard guard(live->lock);
        live->keepers.erase(&deadline);
      }
    } forget_on_exit{live, *deadline};
    beast::flat_buffer buffer;
    const std::size_t largest_body =
        std::max(limits.max_body_bytes, limits.max_anonymous_body_bytes);
    // While draining, a connection still answers the request it is reading or that has
    // already arrived (its deadline keeper closes it when it waits idle), then ends.
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
      parser.body_limit(largest_body);
      // A peer that closes between requests, or a timeout, ends the connection quietly; a
      // request we refuse to read gets an answer first, and the connection is closed.
      std::optional<Response> refusal;
      deadline->start(limits.head_timeout);
      deadline->set_idle(buffer.size() == 0);
      auto [head_ec, head_n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      deadline->set_idle(false);
      deadline->clear();
      if (head_ec) {
        refusal = refusal_for(head_ec);
      } else if (!transfer_encoding_acceptable(parser)) {
        refusal = Response::text(400, "Unsupported Transfer-Encoding.\n");
      } else {
        // The body limit depends on who sends it, as the head tells (asked only of a request
        // that has a body); a body longer than its limit is refused before any of it is read.
        const bool bodyless = parser.is_done();
        BodyVerdict verdict = !bodyless && gate ? gate(head_of(parser)) : BodyVerdict(false);
        std::size_t limit = verdict.large ? limits.max_body_bytes : limits.max_anonymous_body_bytes;
        auto length = parser.content_length();
        if (verdict.refusal) {
          refusal = std::move(verdict.refusal);
        } else if (!bodyless && length && *length > limit) {
          refusal = Response::text(413, "Request body too large.\n");
        } else if (!bodyless) {
          parser.body_limit(limit);
          deadline->start(limits.body_timeout);
          auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, kTuple);
          deadline->clear();
          if (body_ec) {
            refusal = refusal_for(body_ec);
            if (!refusal) break;
          }
        }
      }
      if (refusal || head_ec) {
        if (refusal) {
          bool ok = false;
          co_await write(stream, *deadline, std::move(*refusal), 11, false, false, ok);
        }
        break;
      }
      auto message = parser.release();
      unsigned version = message.version();
      bool keep_alive = message.keep_alive();
      bool head = message.method() == http::verb::head;
      Response response = co_await respond(to_request(std::move(message)));
      if (draining.load()) keep_alive = false;  // the last answer on this connection
      bool ok = false;
      co_await write(stream, *deadline, std::move(response), version, head, keep_alive, ok);
      if (!ok || !keep_alive) break;
    }
    deadline->stop();
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Serves one connection and keeps the count of open ones.
  asio::awaitable<void> serve_counted(tcp::socket socket) {
    co_await serve(std::move(socket));
    if (connections.fetch_sub(1) == 1 && draining.load()) stopped(true);
  }

  // A connection over the cap: a short answer, then close.
  asio::awaitable<void> refuse(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    auto answer = to_wire(Response::text(503, "Too many connections. Please try again later.\n"),
                          11, false, false);
    stream.expires_after(std::chrono::seconds(2));
    co_await http::async_write(stream, answer, kTuple);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  }

  void log_refusal() {
    // At most one event a second while the cap holds.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    auto last = last_refusal_log.load();
    if (now > last && last_refusal_log.compare_exchange_strong(last, now))
      log::error("connection_refused",
                 {{"reason", "connection cap reached"},
                  {"max_connections", std::to_string(limits.max_connections)}});
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        log::error("accept_failed", {{"error", ec.message()}});
        // Out of descriptors and similar: pause briefly instead of spinning.
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      admit(std::move(socket));
    }
  }

  // Serves an accepted connection, or refuses it over the cap.
  void admit(tcp::socket socket) {
    auto executor = socket.get_executor();
    if (connections.fetch_add(1) >= limits.max_connections) {
      connections.fetch_sub(1);
      log_refusal();
      asio::co_spawn(executor, refuse(std::move(socket)), asio::detached);
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(executor, serve_counted(std::move(socket)), asio::detached);
  }

  // Closes the listener. Connections the kernel has completed but nobody accepted yet would
  // be reset by the close: they are accepted first, and each answers its request.
  void close_listener() {
    beast::error_code ec;
    acceptor.non_blocking(true, ec);
    while (!ec) {
      tcp::socket socket(asio::make_strand(io));
      acceptor.accept(socket, ec);
      if (!ec) admit(std::move(socket));
    }
    acceptor.close(ec);
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(
    asio::io_context& io, asio::thread_pool& workers, asio::thread_pool& provider_threads,
    std::shared_ptr<const Router> router, const std::string& address, std::uint16_t port,
    ServerLimits limits, BodyGate gate) {
  return bind(io, &workers, &provider_threads, std::move(router), address, port, limits,
              std::move(gate));
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(
    asio::io_context& io, std::shared_ptr<const Router> router, const std::string& address,
    std::uint16_t port, ServerLimits limits) {
  return bind(io, nullptr, nullptr, std::move(router), address, port, limits, {});
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(
    asio::io_context& io, asio::thread_pool* workers, asio::thread_pool* provider_threads,
    std::shared_ptr<const Router> router, const std::string& address, std::uint16_t port,
    ServerLimits limits, BodyGate gate) {
  // Descriptors kept free for the database pool, provider calls, logs and refusals.
  constexpr std::size_t kReserve = 256;
  limits.max_connections = fit_connections(limits.max_connections, kReserve);
  auto impl = std::make_unique<Impl>(io, workers, provider_threads, std::move(router), limits,
                                     std::move(gate));
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(fmt::format("'{}' is not an IP address", address));
  tcp::endpoint endpoint(ip, port);
  auto& a = impl->acceptor;
  if (a.open(endpoint.protocol(), ec); !ec)
    a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->port = a.local_endpoint(ec).port();
  if (ec)
    return std::unexpected(fmt::format("cannot listen on {}:{}: {}", address, port, ec.message()));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::size_t HttpServer::max_connections() const { return impl_->limits.max_connections; }

void HttpServer::start() {
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached);
}

void HttpServer::stop(std::chrono::milliseconds grace, std::function<void(bool drained)> done) {
  Impl& i = *impl_;
  if (i.stop_requested.exchange(true)) return;
  // The listener goes before any answer says Connection: close: a client that reconnects
  // then is refused, not queued in the backlog and reset with it.
  asio::post(i.acceptor.get_executor(), [&i, grace, done = std::move(done)]() mutable {
    i.close_listener();
    {
      std::lock_guard guard(i.lock);
      i.on_stopped = std::move(done);
      i.draining.store(true);
    }
    {
      // Idle connections are closed by their keepers, woken on their own strands.
      std::lock_guard guard(i.live->lock);
      for (auto& [key, weak] : i.live->keepers)
        if (auto deadline = weak.lock())
          asio::post(deadline->executor(), [deadline] { deadline->wake(); });
    }
    i.grace_timer.emplace(i.acceptor.get_executor(), grace);
    i.grace_timer->async_wait([&i](const beast::error_code& ec) {
      if (!ec) i.stopped(false);
    });
    if (i.connections.load() == 0) i.stopped(true);
  });
}

std::size_t HttpServer::open_connections() const { return impl_->connections.load(); }

void stop_on_signals(asio::signal_set& signals, asio::io_context& io, HttpServer& server,
                     std::chrono::seconds grace) {
  signals.async_wait([&signals, &io, &server, grace](const beast::error_code& ec, int number) {
    if (ec) return;
    log::info("stopping", {{"signal", std::to_string(number)},
                           {"open_connections", std::to_string(server.open_connections())},
                           {"grace_seconds", std::to_string(grace.count())}});
    server.stop(grace, [&io](bool drained) {
      log::info("stopped", {{"drained", drained ? "true" : "false"}});
      io.stop();
    });
    signals.async_wait([&io](const beast::error_code& again, int) {
      if (again) return;
      log::info("stopped", {{"drained", "false"}, {"reason", "second signal"}});
      io.stop();
    });
  });
}

}  // namespace web
