/*
 * Encodes and decodes the handshake message, a CBOR map of a text and a 128-bit time. Decoding
 * accepts the two keys in either order, skips unknown ones, and builds the message only when both
 * values were found.
 */
#include "wire/cbor/records/handshake_message.h"

#include <optional>

#include "wire/cbor/records/field_codec.h"
#include "codec/cbor/writer.h"

namespace kovra::wire {

void HandshakeMessage::serialize_cbor(std::vector<uint8_t>& out) const {
  cbor::Writer w(out);
  // Must match the two pairs written below.
  w.begin_map(2);
  w.text("kind");
  w.text(kind);
  w.text("sent_at_ms");
  // A u128 can exceed the 64 bits of a plain CBOR integer, so it has a writer call of its own;
  // read_u128 takes it back, as an integer or a bignum.
  w.unsigned_big(sent_at_ms);
}

Result<HandshakeMessage::Field> HandshakeMessage::deserialize_field_id(cbor::Reader& reader) {
  auto key = cbor_fields::read_key(reader);
  if (!key) return key.error();
  if (*key == "kind") return Field::kKind;
  if (*key == "sent_at_ms") return Field::kSentAtMs;
  return Field::kOther;
}

Result<HandshakeMessage> HandshakeMessage::deserialize_cbor(std::span<const uint8_t> bytes, uint32_t nesting_budget) {
  cbor::Reader reader(bytes, nesting_budget);
  return deserialize_cbor(reader);
}

Result<HandshakeMessage> HandshakeMessage::deserialize_cbor(cbor::Reader& reader) {
  auto map = cbor_fields::enter_record(reader, "HandshakeMessage");
  if (!map) return map.error();
  // Optionals tell a missing field from an empty kind or a time of 0.
  std::optional<std::string> kind;
  std::optional<u128> sent_at_ms;
  for (;;) {
    auto more = reader.next(*map);
    if (!more) return more.error();
    if (!*more) break;
    auto field = deserialize_field_id(reader);
    if (!field) return field.error();
    switch (*field) {
      case Field::kKind:
        if (auto s = cbor_fields::read_field_once(kind, "kind", [&] { return reader.read_text(); }); !s) {
          return s.error();
        }
        break;
      case Field::kSentAtMs:
        if (auto s = cbor_fields::read_field_once(sent_at_ms, "sent_at_ms", [&] { return cbor_fields::read_u128(reader); });
            !s) {
          return s.error();
        }
        break;
      case Field::kOther:
        // Moves past the unknown value, so that the next read starts at a key.
        if (auto s = reader.skip_value(); !s) return s.error();
        break;
    }
  }
  if (!kind) return cbor_fields::missing_field("kind");
  if (!sent_at_ms) return cbor_fields::missing_field("sent_at_ms");
  return HandshakeMessage{std::move(*kind), *sent_at_ms};
}

}  // namespace kovra::wire
