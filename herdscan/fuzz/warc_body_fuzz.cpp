// Any bytes as a downloaded WARC record: no crash, no hang, and the body is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cc_warc.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string body = herdscan::warc_record_body(input);
  if (!herdscan::is_valid_utf8(body)) std::abort();
  (void)herdscan::parse_decimal_u64(input);
  return 0;
}
