// Lists the keys of a keyring that does not exist and prints the error it gets.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <iostream>
#include <keyward/keyring.hpp>

int main() {
  boost::asio::io_context io;
  const keyward::ReadOnlyKeyring reader =
      keyward::Keyring::with_homedir("/nonexistent/kw-consumer");
  boost::asio::co_spawn(io, reader.list_keys(), [](std::exception_ptr, auto keys) {
    std::cout << "consumer: " << (keys ? "listed keys" : keys.error().message()) << "\n";
  });
  io.run();
}
