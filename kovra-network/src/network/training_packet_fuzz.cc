// Reads arbitrary bytes as a training gossip packet. Whatever reads must
// write back to text that reads as the same packet, and the payload read
// through the buffered copy (tag last) must equal the direct read.
#include <cstdlib>
#include <string>

#include "network/tensor_json.h"
#include "network/training_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra::network;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto packet = read_training_packet_json(text);
  if (!packet.ok()) return 0;
  std::string out;
  serialize_json(packet.value(), out);
  auto again = read_training_packet_json(out);
  if (!again.ok() || !(again.value() == packet.value())) std::abort();

  std::string payload;
  std::visit([&](const auto& r) { serialize_json(r, payload); }, packet->pass);
  std::string reversed = "{\"payload\":" + payload + ",\"packet_type\":\"" +
                         (packet->is_forward() ? "forward_pass" : "backward_pass") + "\"}";
  auto buffered = read_training_packet_json(reversed);
  if (!buffered.ok() || !(buffered.value() == packet.value())) std::abort();
  return 0;
}
