#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/int128.h"
#include "codec/cbor/reader.h"

namespace kovra::wire {

// Request and response of "/kovra/1.0.0/handshake": "PING" from the node
// that opens the exchange, "PONG" in the reply.
struct HandshakeMessage {
  std::string kind;
  u128 sent_at_ms = 0;

  enum class Field { kKind = 0, kSentAtMs = 1, kOther = 2 };

  // Appends the map {"kind": text, "sent_at_ms": integer or bignum}, every
  // head in its shortest form.
  void serialize_cbor(std::vector<uint8_t>& out) const;

  // Decodes one message from the start of `bytes`; what follows the map is
  // not examined. Keys may come in any order, unknown keys are skipped, a
  // repeated or missing field fails.
  static Result<HandshakeMessage> deserialize_cbor(std::span<const uint8_t> bytes,
                                                   uint32_t nesting_budget = cbor::kDefaultNestingBudget);
  static Result<HandshakeMessage> deserialize_cbor(cbor::Reader& reader);

  // Reads one map key and names the field it selects.
  static Result<Field> deserialize_field_id(cbor::Reader& reader);

  bool operator==(const HandshakeMessage&) const = default;
};

}  // namespace kovra::wire
