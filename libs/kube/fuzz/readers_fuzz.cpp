// Any bytes as an API server's Status answer and as watch-stream lines: no crash, no hang, and
// what is read keeps the promises the client relies on (an event's object is an object; an
// error built from any body names the operation).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kube/client.hpp"
#include "kube/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)kube::parse_status(input);
  const kube::Error error = kube::error_from_answer("fuzz", 409, input);
  if (error.message.rfind("fuzz failed", 0) != 0) std::abort();
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    if (auto event = kube::parse_watch_event(input.substr(start, end - start), 1u << 16)) {
      if (!event->object.is_object()) std::abort();
      if (event->type == kube::WatchEvent::Type::error) (void)kube::read_status(event->object);
    }
    start = end + 1;
  }
  return 0;
}
