// Tests of the asynchronous HTTP client against a tiny loopback server made here: each test
// says how the server answers one connection, then checks what the client made of it.
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs the coroutine to its end on the calling thread, on an io_context of its own. An exception
// thrown in it is kept in the future and rethrown by get(), so it fails the test instead of being
// lost.
template <typename T>
T run(asio::awaitable<T> operation) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
  // Returns only when no work is left, which includes the coroutine, so get() below finds its
  // result ready.
  io.run();
  return result.get();
}

// Serves one connection on a thread: reads the request (head and Content-Length body), keeps it
// for the test, and hands the socket to `answer`, which writes whatever the test wants.
class OneShotServer {
 public:
  using Answer = std::function<void(tcp::socket&)>;
  // Port 0 makes the system pick a free port. The acceptor listens as soon as it is constructed,
  // so a client may connect before the thread reaches accept(); the connection waits in the
  // backlog.
  explicit OneShotServer(Answer answer)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Started in the body, not in the initializer list: request_ is declared after thread_ and has
    // to exist before the thread writes to it.
    thread_ = std::thread([this, answer = std::move(answer)] {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::string data;
      // `head` counts up to and including the blank line, but read_until may have read further, so
      // `data` can already hold part of the body.
      const std::size_t head = asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", ec);
      if (ec) return;
      std::size_t length = 0;
      // Header names are case-insensitive, so the search runs on a lowered copy. `data` keeps the
      // spelling that was sent, which the tests compare.
      std::string lower = data.substr(0, head);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // 15 is the length of "content-length:"; stoul skips the blank after it and stops at the
      // line break. Without the header the length stays 0 and the body loop is skipped.
      if (auto at = lower.find("content-length:"); at != std::string::npos)
        length = std::stoul(lower.substr(at + 15));
      // Counts from the start of the request, so body bytes that came with the head are not
      // awaited twice: with a 10-byte body of which 4 are already in `data`, 6 more are read.
      while (data.size() < head + length) {
        char buffer[4096];
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (ec) return;
        data.append(buffer, n);
      }
      // Stored before the answer is written, so it is in place by the time the client sees a
      // reply.
      request_ = data;
      answer(socket);
    });
  }
  // The join waits for `answer` to return, sleeps included, so a test lasts at least as long as
  // its server holds the connection. The thread uses the members through `this` and must end
  // before they go.
  ~OneShotServer() {
    acceptor_.close();
    thread_.join();
  }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }
  // The raw request, once the answer was written (read after the exchange ended).
  const std::string& request() const { return request_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::string request_;
};

// `extra_headers` must end each of its lines with "\r\n", since "Connection: close" follows
// directly. The lambda captures by copy because it runs on the server's thread after this function
// has returned.
OneShotServer::Answer reply(std::string status_line, std::string body,
                            std::string extra_headers = "") {
  return [=](tcp::socket& socket) {
    const std::string text = "HTTP/1.1 " + status_line +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                             extra_headers + "Connection: close\r\n\r\n" + body;
    // Write errors are dropped on purpose: a client that stops reading early may close the
    // connection, and an exception leaving the thread would end the whole test program.
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(text), ec);
  };
}

// A chunked answer whose pieces are written one by one, then (if `end`) the last chunk.
OneShotServer::Answer chunked(std::vector<std::string> pieces, bool end,
                              std::chrono::milliseconds hold_open = 0ms) {
  return [=](tcp::socket& socket) {
    boost::system::error_code ec;
    std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    asio::write(socket, asio::buffer(head), ec);
    for (const std::string& piece : pieces) {
      char size[32];
      // Chunk sizes are hexadecimal: "one\n" goes out as "4\r\none\n\r\n", and a piece of 26 bytes
      // would be announced as "1a".
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      asio::write(socket, asio::buffer(std::string(size) + piece + "\r\n"), ec);
      // The pause makes it likely that pieces arrive apart, but TCP does not promise it.
      std::this_thread::sleep_for(5ms);
    }
    // The zero-sized chunk is what marks the body as complete. Without it the client has to keep
    // waiting for as long as `hold_open` keeps the socket open.
    if (end) asio::write(socket, asio::buffer(std::string("0\r\n\r\n")), ec);
    std::this_thread::sleep_for(hold_open);
  };
}

TEST(HttpPerform, SendsMethodHeadersBodyAndBearerTokenAndReadsTheAnswer) {
  OneShotServer server(reply("201 Created", "{\"ok\":true}", "X-Answer: yes\r\n"));
  http::Request request;
  request.method = "PATCH";
  request.url = server.url("/things/a%20b?x=1");
  request.headers = {{"Content-Type", "application/merge-patch+json"}, {"X-Trace", "t1"}};
  request.body = "{\"spec\":1}";
  request.auth = http::bearer_token("secret-token-1");
  const auto response = run(http::perform(request));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "{\"ok\":true}");
  // Asked for in lower case although the server sent "X-Answer": the lookup must ignore case.
  EXPECT_EQ(response->header("x-answer"), "yes");
  const std::string& seen = server.request();
  EXPECT_TRUE(seen.starts_with("PATCH /things/a%20b?x=1 HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("Authorization: Bearer secret-token-1\r\n"), std::string::npos);
  EXPECT_NE(seen.find("Content-Type: application/merge-patch+json\r\n"), std::string::npos);
  EXPECT_NE(seen.find("X-Trace: t1\r\n"), std::string::npos);
  // libcurl can add "Expect: 100-continue" to a request with a body by itself. This server never
  // sends the interim answer, so the header must not appear.
  EXPECT_EQ(seen.find("Expect:"), std::string::npos);
  EXPECT_TRUE(seen.ends_with("\r\n\r\n{\"spec\":1}"));
}

TEST(HttpPerform, BasicAuthAndABodylessDeleteWithoutFormContentType) {
  OneShotServer server(reply("200 OK", ""));
  http::Request request;
  request.method = "DELETE";
  request.url = server.url("/x");
  // The colon in the password is deliberate: only the first colon separates the two parts, so
  // "user:pa:ss" is encoded as it stands.
  request.auth = http::basic_auth("user", "pa:ss");
  ASSERT_TRUE(run(http::perform(request)).has_value());
  EXPECT_TRUE(server.request().starts_with("DELETE /x HTTP/1.1"));
  EXPECT_NE(server.request().find("Authorization: Basic dXNlcjpwYTpzcw==\r\n"), std::string::npos);
  EXPECT_EQ(server.request().find("Content-Type"), std::string::npos);
}

TEST(HttpPerform, AnswersOutsideTwoHundredAreAnswersWithTheirBodyCut) {
  OneShotServer server(reply("404 Not Found", std::string(5000, 'e')));
  http::Request request;
  request.url = server.url();
  // The 5000-byte body is cut to 100 bytes and the call still succeeds, unlike a 200 answer that
  // passes max_body_bytes, which is an error.
  request.max_error_body_bytes = 100;
  const auto response = run(http::perform(request));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, std::string(100, 'e'));
}

TEST(HttpPerform, BodyPastItsBoundIsTooLarge) {
  OneShotServer server(reply("200 OK", std::string(5000, 'b')));
  http::Request request;
  request.url = server.url();
  request.max_body_bytes = 4096;
  const auto response = run(http::perform(request));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, http::Error::Kind::too_large);
}

TEST(HttpPerform, ServerThatNeverAnswersEndsInATimeout) {
  // The server has to stay silent well past the client's 300 ms; if it closed the connection
  // earlier, the request would end for another reason than the timeout.
  OneShotServer server([](tcp::socket&) { std::this_thread::sleep_for(1500ms); });
  http::Request request;
  request.url = server.url("/slow?token=not-shown");
  request.timeout = 300ms;
  const auto response = run(http::perform(request));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, http::Error::Kind::timeout);
  // The message names the path to help find the request but leaves out the query, which may carry
  // a token.
  EXPECT_NE(response.error().message.find("/slow"), std::string::npos);
  EXPECT_EQ(response.error().message.find("not-shown"), std::string::npos) << "query shown";
}

TEST(HttpPerform, RefusesBadRequestsBeforeSending) {
  struct Case {
    http::Request request;
    std::string says;
  };
  // Each case starts from an otherwise valid request and spoils one field, so a refusal can only
  // come from that field.
  auto with = [](auto change) {
    http::Request r;
    r.url = "http://127.0.0.1:1/";
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {with([](http::Request& r) { r.method = "GET /x"; }), "method"},
      {with([](http::Request& r) {
         r.headers = {{"X-A", "1\r\nX-Injected: 2"}};
       }),
       "line break"},
      {with([](http::Request& r) {
         r.headers = {{"Bad Name", "1"}};
       }),
       "not an HTTP token"},
      {with([](http::Request& r) { r.auth = http::bearer_token("t\nX: y"); }), "bearer token"},
      {with([](http::Request& r) { r.timeout = 0ms; }), "deadline"},
      {with([](http::Request& r) { r.url = "ftp://127.0.0.1/"; }), "http or https"},
  };
  for (const Case& c : cases) {
    const auto response = run(http::perform(c.request));
    ASSERT_FALSE(response.has_value()) << c.says;
    EXPECT_EQ(response.error().kind, http::Error::Kind::argument) << response.error().message;
    // All cases share one error kind; the text tells which check refused the request.
    EXPECT_NE(response.error().message.find(c.says), std::string::npos) << response.error().message;
  }
}

TEST(HttpPerform, RefusedConnectionIsATransportError) {
  tcp::endpoint unused;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The port is known to be bindable, and the end of the scope closes the acceptor, so nobody
    // listens there when the request is made.
    unused = probe.local_endpoint();
  }
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(unused.port()) + "/";
  const auto response = run(http::perform(request));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, http::Error::Kind::transport);
}

TEST(HttpStream, HandsOverEveryChunkUntilTheServerEndsTheBody) {
  // The pieces split "three" in the middle: the handler gets bytes as they come, not lines.
  OneShotServer server(chunked({"one\n", "two\nthr", "ee\n"}, true));
  http::Request request;
  request.url = server.url("/watch");
  request.max_body_bytes = 4;  // does not apply to streams
  std::string received;
  int calls = 0;
  const auto response = run(http::stream(request, [&](std::string_view chunk) {
    received += chunk;
    ++calls;
    return true;
  }));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(received, "one\ntwo\nthree\n");
  // Only a lower bound, because pieces may be joined on their way.
  EXPECT_GE(calls, 1);
  EXPECT_TRUE(response->body.empty());
}

TEST(HttpStream, HandlerReturningFalseStopsTheStream) {
  // No last chunk and a connection held open for 2 s: the stream cannot end by itself before the
  // handler's refusal takes effect.
  OneShotServer server(chunked({"a", "b", "c"}, false, 2000ms));
  http::Request request;
  request.url = server.url();
  std::string received;
  const auto response = run(http::stream(request, [&](std::string_view chunk) {
    received += chunk;
    return false;
  }));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, http::Error::Kind::cancelled);
  EXPECT_EQ(received, "a");
}

TEST(HttpStream, CancellationFromAnotherThreadEndsAnOpenStream) {
  OneShotServer server(chunked({"first"}, false, 3000ms));
  http::Request request;
  request.url = server.url();
  // Cancellation at 200 ms comes well before the server's close after 3 s and the 10 s limit, so
  // the error kind shows which of them ended the stream.
  request.timeout = 10s;
  http::Cancellation cancellation;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancellation.cancel();
  });
  // Without the cancellation the stream would end when the server closes, as a success.
  const auto response = run(http::stream(
      request, [](std::string_view) { return true; }, cancellation));
  // Joined before the assertion, which returns from the test on failure: destroying a joinable
  // std::thread terminates the program.
  canceller.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, http::Error::Kind::cancelled);
}

TEST(HttpStream, CancelledBeforeTheStartSendsNothing) {
  http::Cancellation cancellation;
  cancellation.cancel();
  http::Request request;
  // No server is started here, so an attempt to connect would be expected to give a transport
  // error instead of `cancelled`.
  request.url = "http://127.0.0.1:1/";
  const auto response = run(http::stream(
      request, [](std::string_view) { return true; }, cancellation));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, http::Error::Kind::cancelled);
}

TEST(HttpStream, ErrorAnswersAreCollectedNotStreamed) {
  OneShotServer server(reply("410 Gone", "{\"kind\":\"Status\"}"));
  http::Request request;
  request.url = server.url();
  bool called = false;
  const auto response = run(http::stream(request, [&](std::string_view) {
    called = true;
    return true;
  }));
  // An error status is still an answer, so the call succeeds; the body goes into the response and
  // the handler is left alone.
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 410);
  EXPECT_EQ(response->body, "{\"kind\":\"Status\"}");
  EXPECT_FALSE(called);
}

}  // namespace
