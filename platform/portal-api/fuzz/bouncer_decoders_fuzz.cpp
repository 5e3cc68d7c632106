// Any bytes through both bouncer decoders: no crash, no hang, and whatever the portal decodes
// re-encodes to JSON that decodes again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "k8s.hpp"
#include "types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)bouncer::decode_soju_bouncer(input);
  (void)bouncer::decode_watch_event(input);
  (void)bouncer::decode_soju_bouncer_list(input);
  if (auto decoded = portal::decode_soju_bouncer(input)) {
    const std::string encoded = portal::encode_soju_bouncer(*decoded);
    auto again = portal::decode_soju_bouncer(encoded);
    if (!again || !(*again == *decoded)) std::abort();
  }
  (void)portal::sanitize_bouncer_name(input);
  return 0;
}
