// Any bytes as a Wayback CDX answer: no crash, no hang; every record is tagged Wayback.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wayback.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto records = herdscan::read_wayback_answer(input)) {
    for (const auto& record : *records)
      if (record.source != herdscan::RecordSource::Wayback || !record.url || !record.mime)
        std::abort();
  }
  return 0;
}
