// Test support shared by the database tests of libs/pg and of the services: a stand-in between
// a pool and the tests' PostgreSQL.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace pg_testing {

// A loopback TCP forwarder to PostgreSQL that can play a database that is down: it then
// drops its connections and closes new ones at once, counting them.
class Forwarder {
 public:
  explicit Forwarder(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Forwarder() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    drop_all();
    for (auto& t : pumps_) t.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  int attempts_while_down() const { return refused_; }
  void go_down() {
    up_ = false;
    drop_all();
  }
  void go_up() { up_ = true; }
  // Keeps the connections open but passes nothing on: a server that stopped answering.
  void freeze() { frozen_ = true; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  void drop_all() {
    std::lock_guard guard(lock_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  void accept_loop() {
    while (!stopping_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      if (!up_) {
        ++refused_;
        ::close(client);
        continue;
      }
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr = loopback(target_);
      ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      std::lock_guard guard(lock_);
      open_.push_back(client);
      open_.push_back(server);
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }
  void pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[8192];
    while (::poll(fds, 2, -1) > 0) {
      while (frozen_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!fds[i].revents) continue;
        auto n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        done = n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
      }
      if (done) break;
    }
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> up_ = true;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> frozen_ = false;
  std::atomic<int> refused_ = 0;
  std::mutex lock_;
  std::vector<int> open_;  // guarded by lock_; closed with the process
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace pg_testing
