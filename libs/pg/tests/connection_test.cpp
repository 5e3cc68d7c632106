// Opening connections: a server that is not there is an error value, never a crash.
#include "pg/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace {

// A loopback port nothing listens on.
std::string closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return std::to_string(port);
}

// A libpqxx connection whose constructor threw on a failed connect freed libpq's handle twice
// (ASan: double free) when PostgreSQL was down; the connect now fails before one is made.
TEST(PgOpen, AServerThatIsNotThereThrowsBrokenConnectionEveryTime) {
  const pg::Params params = {{"host", "127.0.0.1"},       {"port", closed_port()},
                             {"dbname", "x"},              {"user", "x"},
                             {"password", "secret-4711"},  {"connect_timeout", "2"},
                             {"sslmode", "disable"}};
  for (int i = 0; i < 20; ++i) {
    try {
      auto conn = pg::open(params);
      FAIL() << "connected to a closed port";
    } catch (const pqxx::broken_connection& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
      EXPECT_EQ(message.find("secret-4711"), std::string::npos) << message;
      EXPECT_NE(message.back(), '\n');
    }
  }
}

TEST(PgKeywordArrays, NullTerminatedAndPointingIntoTheParams) {
  const pg::Params params = {{"host", "h"}, {"port", "1"}};
  const pg::KeywordArrays arrays(params);
  ASSERT_EQ(arrays.keys.size(), 3u);
  EXPECT_STREQ(arrays.keys[0], "host");
  EXPECT_STREQ(arrays.values[1], "1");
  EXPECT_EQ(arrays.keys[2], nullptr);
  EXPECT_EQ(arrays.values[2], nullptr);
}

}  // namespace
