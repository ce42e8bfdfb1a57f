// Reads arbitrary bytes as the node's wire records (body and byte readers)
// and checks that every record that reads writes back to bytes that read
// to the same record.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/chat_request.h"
#include "wire/persisted_peers.h"
#include "wire/registry_payloads.h"
#include "wire/work.h"
#include "wire/ws_generate_request.h"

using namespace kovra;

namespace {

// T needs a schema and an equality operator. Input that does not read is a normal outcome, but its
// error text is still built so that this path runs on arbitrary bytes too.
template <class T>
void round_trip(std::string_view in) {
  auto first = json::read_json_bytes<T>(in);
  if (!first.ok()) {
    (void)first.error().text();
    return;
  }
  std::string bytes = json::write_json_compact(*first);
  auto second = json::read_json_bytes<T>(bytes);
  // The abort ends the process, which libFuzzer reports together with the input that caused it.
  if (!second.ok() || !(*second == *first)) std::abort();
  std::string pretty = json::write_json_pretty(*first);
  auto third = json::read_json_bytes<T>(pretty);
  if (!third.ok() || !(*third == *first)) std::abort();
  (void)json::to_json_value(*first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)json::read_json_body<wire::SignedRequest<wire::WorkRequest>>(in);
  (void)json::read_json_body<wire::SignedRequest<wire::NodeRegistration>>(in);
  (void)json::read_json_body<wire::ChatRequest>(in);
  auto signed_result = wire::read_signed_work_response(in);
  // An infinite latency, as from `1e39`, is written as null, and null does not read back as a
  // float. Only finite values can make the round trip, so this record has its own check instead of
  // round_trip.
  if (signed_result.ok() && std::isfinite(signed_result->payload.latency_ms)) {
    std::string bytes = json::write_json_compact(signed_result->payload);
    auto back = json::read_json_bytes<wire::WorkResponse>(bytes);
    if (!back.ok() || !(*back == signed_result->payload)) std::abort();
  }
  // The same bytes are tried as every record below, whatever the earlier reads made of them.
  round_trip<wire::WorkRequest>(in);
  round_trip<wire::NodeHeartbeat>(in);
  round_trip<wire::NodeRegistration>(in);
  round_trip<wire::PersistedPeers>(in);
  round_trip<wire::WsGenerateRequest>(in);
  return 0;
}
