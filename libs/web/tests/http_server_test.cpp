// The HTTP server on loopback inside the test process, driven over raw sockets so that the
// tests can send what a hostile client would.
#include "web/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "web/sign_in.hpp"

namespace web {
namespace {

namespace asio = boost::asio;

// One blocking client connection with a receive deadline.
class Client {
 public:
  explicit Client(std::uint16_t port, int receive_timeout_seconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{receive_timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until the peer closes; `timed_out` tells whether the deadline came first.
  std::string read_to_close(bool* timed_out = nullptr) {
    std::string out;
    char buf[4096];
    while (true) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (timed_out) *timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      return out;
    }
  }
  // Reads one answer whose body is `Content-Length` long.
  std::string read_answer() {
    std::string out;
    char buf[4096];
    while (true) {
      auto end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = out.find("Content-Length: ");
        std::size_t length = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 16));
        if (out.size() >= end + 4 + length) return out;
      }
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A server on a free loopback port with one I/O, one worker and one provider thread.
class Server {
 public:
  Server(std::shared_ptr<const Router> router, ServerLimits limits, BodyGate gate = {})
      : workers_(1), provider_(1) {
    auto server = HttpServer::bind(io_, workers_, provider_, std::move(router), "127.0.0.1", 0,
                                   limits, std::move(gate));
    EXPECT_TRUE(server) << server.error();
    server_ = std::move(*server);
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
    workers_.join();
    provider_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  HttpServer& http() { return *server_; }

 private:
  asio::io_context io_;
  asio::thread_pool workers_;
  asio::thread_pool provider_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

std::shared_ptr<Router> echo_router(std::atomic<int>* hidden_hits = nullptr) {
  auto router = std::make_shared<Router>();
  router->add(Method::get, "/ok", Execution::io_thread,
              [](const Request&, const PathParams&) { return Response::text(200, "ok"); });
  router->add(Method::post, "/echo", Execution::worker, [](const Request& r, const PathParams&) {
    return Response::text(200, "got " + std::to_string(r.body.size()));
  });
  router->add(Method::get, "/hidden", Execution::io_thread,
              [hidden_hits](const Request&, const PathParams&) {
                if (hidden_hits) ++*hidden_hits;
                return Response::text(200, "hidden");
              });
  return router;
}

// Regression: "Transfer-Encoding: chunked, identity" (or "xchunked") was read as a request
// without a body, and that body was then served as a second, smuggled request.
TEST(HttpServer, TransferEncodingOtherThanChunkedIsRefused) {
  std::atomic<int> hidden_hits = 0;
  Server server(echo_router(&hidden_hits), ServerLimits{});
  const std::string smuggled = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::string coding : {"chunked, identity", "xchunked", "identity", "gzip, chunked",
                             "chunked\r\nTransfer-Encoding: chunked", "chunked, chunked"}) {
    Client c(server.port());
    ASSERT_TRUE(c.connected());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding + "\r\n\r\n" +
           smuggled);
    std::string answer = c.read_to_close();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << coding << ": " << answer;
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << coding << ": " << answer;
  }
  EXPECT_EQ(hidden_hits.load(), 0);

  Client chunked(server.port());
  chunked.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n");
  std::string answer = chunked.read_answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("got 3")) << answer;
}

// Regression: connections were unbounded; thousands of idle ones used up the descriptors and
// every new request timed out.
TEST(HttpServer, ConnectionsOverTheCapAreRefusedWith503) {
  ServerLimits limits;
  limits.max_connections = 3;
  Server server(echo_router(), limits);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(server.port()));
    held.back()->send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(held.back()->read_answer().starts_with("HTTP/1.1 200"));
  }
  {
    Client over(server.port());
    bool timed_out = false;
    std::string answer = over.read_to_close(&timed_out);
    EXPECT_FALSE(timed_out);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  held.pop_back();  // one place frees up
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    Client next(server.port());
    next.send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    served = next.read_to_close().starts_with("HTTP/1.1 200");
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

// Regression: a peer that sent part of a head was kept for the whole 30 s read time. Each read
// and write has its own deadline, whatever the others are.
TEST(HttpServer, SilentPeerIsDroppedAtTheHeadDeadline) {
  ServerLimits limits;
  limits.head_timeout = std::chrono::seconds(1);
  limits.body_timeout = std::chrono::seconds(120);
  Server server(echo_router(), limits);
  Client idle(server.port(), 30);
  Client partial(server.port(), 30);
  partial.send("GET /ok HTTP/1.1\r\nHo");
  for (Client* c : {&idle, &partial}) {
    bool timed_out = true;
    c->read_to_close(&timed_out);
    EXPECT_FALSE(timed_out);  // the server closed it long before the client gave up
  }
}

TEST(HttpServer, PeersThatStallABodyOrStopReadingAreDroppedAtTheirDeadline) {
  ServerLimits limits;
  limits.head_timeout = std::chrono::seconds(120);
  limits.body_timeout = std::chrono::seconds(1);
  limits.write_timeout = std::chrono::seconds(1);
  const std::string large(32 << 20, 'x');  // more than the two sockets' buffers hold
  auto router = echo_router();
  router->add(Method::get, "/large", Execution::io_thread,
              [&large](const Request&, const PathParams&) { return Response::text(200, large); });
  Server server(router, limits);

  const auto start = std::chrono::steady_clock::now();
  Client half_body(server.port(), 30);
  half_body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  bool timed_out = true;
  half_body.read_to_close(&timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // A reader that takes nothing for longer than the write deadline finds the answer cut off.
  Client stalled(server.port(), 30);
  stalled.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string got = stalled.read_to_close(&timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200"));
  EXPECT_LT(got.size(), large.size());
}

// Regression: visitors could send bodies as large as a signed-in user's largest paste, and
// hundreds of half-sent ones held gigabytes.
TEST(HttpServer, AnonymousBodyOverItsLimitIsRefusedBeforeReading) {
  ServerLimits limits;
  limits.max_body_bytes = 1 << 20;
  limits.max_anonymous_body_bytes = 1024;
  std::atomic<int> gate_calls = 0;
  auto gate = [&gate_calls](const Request& head) {
    ++gate_calls;
    return cookie_value(head, "s") == "ok";
  };
  Server server(echo_router(), limits, gate);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n";
  {
    Client visitor(server.port());
    visitor.send(head + "\r\n");  // and not a byte of the body
    bool timed_out = false;
    std::string answer = visitor.read_to_close(&timed_out);
    EXPECT_FALSE(timed_out);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  }
  {
    Client chunked_visitor(server.port());
    chunked_visitor.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "800\r\n" +
        std::string(2048, 'a') + "\r\n0\r\n\r\n");
    EXPECT_TRUE(chunked_visitor.read_to_close().starts_with("HTTP/1.1 413"));
  }
  {
    Client small(server.port());
    small.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_TRUE(small.read_answer().ends_with("got 10"));
  }
  Client user(server.port());
  user.send(head + "Cookie: s=ok\r\n\r\n" + std::string(500000, 'b'));
  std::string answer = user.read_answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 100);
  EXPECT_TRUE(answer.ends_with("got 500000"));
  EXPECT_EQ(gate_calls.load(), 4);
}

// Regression: the provider's token exchange ran on the worker threads that serve database
// work, so a slow provider held every page that needs the database.
TEST(HttpServer, ProviderCallsDoNotHoldDatabaseWorkers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto router = echo_router();
  router->add(Method::get, "/slow", Execution::provider,
              [released](const Request&, const PathParams&) {
                released.wait();
                return Response::text(200, "slow");
              });
  Server server(router, ServerLimits{});
  Client slow(server.port());
  slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  Client db(server.port());
  db.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_TRUE(db.read_answer().ends_with("got 1"));
  release.set_value();
  EXPECT_TRUE(slow.read_answer().ends_with("slow"));

  Router sign_in;
  add_sign_in_routes(sign_in, std::make_shared<SignInOptions>());
  auto callback = sign_in.match(Method::get, "/auth/callback");
  ASSERT_TRUE(std::holds_alternative<RouteMatch>(callback));
  EXPECT_EQ(std::get<RouteMatch>(callback).route->execution, Execution::provider);
}

}  // namespace
}  // namespace web

namespace web {
namespace {

// Sets the promise when it goes, so that a failed assertion leaves no handler waiting on it.
struct Release {
  std::promise<void> promise;
  std::shared_future<void> released = promise.get_future().share();
  bool done = false;
  void now() {
    if (!std::exchange(done, true)) promise.set_value();
  }
  ~Release() { now(); }
  // Declared after the server: releases the handler before the server waits for its workers.
  struct AtExit {
    Release& release;
    ~AtExit() { release.now(); }
  };
};

// Waits up to `limit` for `check`.
bool eventually(const std::function<bool()>& check,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return check();
}

// Regression: SIGTERM stopped the I/O context at once, so every rolling update cut the requests
// in flight and reset idle keep-alive connections mid-use.
TEST(HttpServer, AGracefulStopAnswersWhatIsInFlightAndClosesTheRest) {
  Release release;
  std::shared_future<void> released = release.released;
  std::atomic<bool> started = false;
  auto router = echo_router();
  router->add(Method::get, "/slow", Execution::worker,
              [released, &started](const Request&, const PathParams&) {
                started = true;
                released.wait();
                return Response::text(200, "slow");
              });
  Server server(router, ServerLimits{});
  Release::AtExit release_at_exit{release};
  Client busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  Client idle(server.port());
  idle.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.read_answer().ends_with("ok"));  // now idle on a kept-alive connection
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  ASSERT_EQ(server.http().open_connections(), 2u);

  std::promise<bool> stopped;
  server.http().stop(std::chrono::seconds(30), [&](bool drained) { stopped.set_value(drained); });
  // The idle connection is closed without an answer; nobody new is let in.
  bool timed_out = true;
  EXPECT_EQ(idle.read_to_close(&timed_out), "");
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(eventually([&] { return !Client(server.port()).connected(); }));
  // The request in flight is answered in full, as the connection's last.
  release.now();
  std::string answer = busy.read_to_close(&timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("slow")) << answer;
  auto drained = stopped.get_future();
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(drained.get());
}

// A client that sent its next request just after the stop began (as every busy keep-alive
// client does) got a FIN instead of an answer: under load about half the connections lost a
// request at each SIGTERM.
TEST(HttpServer, ARequestArrivingJustAfterTheStopOnAnIdleConnectionIsAnswered) {
  Server server(echo_router(), ServerLimits{});
  Client client(server.port());
  client.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client.read_answer().ends_with("ok"));  // idle on a kept-alive connection
  std::promise<bool> stopped;
  server.http().stop(std::chrono::seconds(30), [&](bool drained) { stopped.set_value(drained); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  bool timed_out = true;
  std::string answer = client.read_to_close(&timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  auto drained = stopped.get_future();
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(drained.get());
}

TEST(HttpServer, AGracefulStopGivesUpAtItsGrace) {
  Release release;
  std::shared_future<void> released = release.released;
  std::atomic<bool> started = false;
  auto router = echo_router();
  router->add(Method::get, "/stuck", Execution::worker,
              [released, &started](const Request&, const PathParams&) {
                started = true;
                released.wait();
                return Response::text(200, "late");
              });
  Server server(router, ServerLimits{});
  Release::AtExit release_at_exit{release};
  Client stuck(server.port());
  stuck.send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  std::promise<bool> stopped;
  server.http().stop(std::chrono::milliseconds(200),
                     [&](bool drained) { stopped.set_value(drained); });
  server.http().stop(std::chrono::milliseconds(1), [](bool) { ADD_FAILURE() << "called twice"; });
  auto drained = stopped.get_future();
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(drained.get());
}

}  // namespace
}  // namespace web
