// Decodes arbitrary bytes as a tensor frame and as chunk text; whatever
// decodes must encode back to the same leading bytes.
#include <cstdlib>
#include <cstring>

#include "network/tensor_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra::network;
  auto frame = decode_tensor_wire({data, size});
  if (frame.ok()) {
    auto bytes = encode_tensor_wire(frame.value());
    if (!bytes.ok() || bytes->size() > size || std::memcmp(bytes->data(), data, bytes->size()) != 0) {
      std::abort();
    }
  }
  (void)decode_tensor_wire_chunk_text({reinterpret_cast<const char*>(data), size});
  return 0;
}
