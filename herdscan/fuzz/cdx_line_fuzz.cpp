// Any bytes as a CDX answer: no crash, no hang, and every record read has text fields only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cc_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& record : herdscan::read_cdx_lines(input))
    if (record.source) std::abort();  // the source is never read from an answer
  (void)herdscan::read_collection_list(input);
  return 0;
}
