// The operator's probe and metrics endpoints on the web layer's server: what each answers, and
// a flood of idle connections that must neither starve a probe nor grow without bound.
#include "health_routes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace bouncer {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Sends `request` and reads the answer until the server closes, giving up after `limit`.
std::string send_request(std::uint16_t port, const std::string& request,
                     std::chrono::milliseconds limit = 5000ms) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request));
  std::string answer;
  std::array<char, 512> chunk{};
  socket.non_blocking(true);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    boost::system::error_code error;
    const std::size_t n = socket.read_some(asio::buffer(chunk), error);
    if (n > 0) answer.append(chunk.data(), n);
    if (error == asio::error::eof) break;
    if (error && error != asio::error::would_block) break;
    if (n == 0) std::this_thread::sleep_for(5ms);
  }
  return answer;
}

std::string get(std::uint16_t port, const std::string& path) {
  return send_request(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

class HealthRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = web::HttpServer::bind(
        io_, health_router({[this] { return ready_.load(); }, [] { return "bouncers 3\n"; }}),
        "127.0.0.1", 0, health_limits());
    ASSERT_TRUE(bound) << bound.error();
    server_ = std::move(*bound);
    server_->start();
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }

  asio::io_context io_;
  std::atomic<bool> ready_{true};
  std::unique_ptr<web::HttpServer> server_;
  std::thread runner_;
};

TEST_F(HealthRoutes, AnswersEachEndpoint) {
  struct Case {
    std::string request;
    bool ready;
    std::string status_line;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {"GET /healthz", true, "HTTP/1.1 200", "ok\n"},
      {"GET /livez", false, "HTTP/1.1 200", "ok\n"},
      {"GET /readyz", true, "HTTP/1.1 200", "ok\n"},
      {"GET /readyz", false, "HTTP/1.1 503", "not ready\n"},
      {"GET /metrics", true, "HTTP/1.1 200", "text/plain; version=0.0.4"},
      {"GET /metrics?x=1", true, "HTTP/1.1 200", "bouncers 3\n"},
      {"HEAD /healthz", true, "HTTP/1.1 200", "content-length: 3"},
      {"POST /healthz", true, "HTTP/1.1 405", ""},
      {"GET /debug", true, "HTTP/1.1 404", ""},
  };
  for (const auto& c : cases) {
    ready_ = c.ready;
    const std::string answer =
        send_request(server_->port(), c.request + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.request << ":\n" << answer;
    std::string lower = answer;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find(c.contains), std::string::npos)
        << c.request << ":\n" << answer;
  }
}

// Idle connections used to be served without bound; with the descriptors gone the accept loop
// then spun on its errors. Past the cap a probe is now answered 503 at once instead of waiting.
TEST_F(HealthRoutes, ConnectionsOverTheCapAreAnsweredNotQueued) {
  asio::io_context clients;
  std::vector<tcp::socket> idle;
  for (std::size_t i = 0; i < server_->max_connections(); ++i) {
    idle.emplace_back(clients);
    idle.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
  }
  // Each connect completes in the kernel; wait until the server holds every one.
  for (int i = 0; i < 200 && server_->open_connections() < idle.size(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->open_connections(), idle.size());
  EXPECT_EQ(get(server_->port(), "/healthz").rfind("HTTP/1.1 503", 0), 0u);
  idle.clear();
  for (int i = 0; i < 200 && server_->open_connections() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(get(server_->port(), "/healthz").rfind("HTTP/1.1 200", 0), 0u);
}

}  // namespace
}  // namespace bouncer
