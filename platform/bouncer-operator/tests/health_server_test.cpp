// The operator's health server under many idle connections: it serves a bounded number at
// once and comes back to the waiting ones as slots free up.
#include "health_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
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

// Sends GET /healthz and reads the answer, giving up after `limit`; empty when none came.
std::string health_answer(std::uint16_t port, std::chrono::milliseconds limit) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(std::string("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")));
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
    if (n == 0) std::this_thread::sleep_for(10ms);
  }
  return answer;
}

// Idle connections used to be served without bound; with the descriptors gone the accept loop
// then spun on its errors.
TEST(HealthServer, ServesABoundedNumberOfConnectionsAtOnce) {
  asio::io_context io;
  auto server = HealthServer::bind(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                   HealthHandlers{[] { return true; }, [] { return ""; }});
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  asio::co_spawn(io, (*server)->run(), asio::detached);
  std::thread runner([&io] { io.run(); });

  asio::io_context clients;
  std::vector<tcp::socket> idle;
  for (std::size_t i = 0; i < HealthServer::kMaxConnections; ++i) {
    idle.emplace_back(clients);
    idle.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // Every slot is held by a connection that sends nothing: the next one waits in the backlog.
  EXPECT_EQ(health_answer(port, 700ms), "");
  idle.pop_back();  // one slot frees up
  std::thread freer([&idle] {
    std::this_thread::sleep_for(200ms);
    idle.clear();
  });
  EXPECT_NE(health_answer(port, 5000ms).find("200 OK"), std::string::npos);
  freer.join();
  EXPECT_NE(health_answer(port, 5000ms).find("200 OK"), std::string::npos);

  asio::post(io, [&] { (*server)->stop(); });
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace bouncer
