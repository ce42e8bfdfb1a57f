/*
 * Pins the CBOR form of HandshakeMessage byte by byte, in both directions. Encoding tests compare
 * hex text with hand-written bytes, and decoding tests feed hex through deserialize_cbor and check
 * either the resulting record or the exact error. The writer has one form for each value, while
 * the reader takes several, so the accepted and refused spellings are listed in separate tables.
 * The last tests cover the nesting budget and the key lookup that the decoder relies on.
 */
#include "wire/cbor/records/handshake_message.h"

#include <gtest/gtest.h>

#include "codec/cbor/test_bytes.h"

namespace kovra::wire {
namespace handshake_message_test {

using cbor::testing::hex;
using cbor::testing::to_hex;

// serialize_cbor appends, so each call starts from an empty vector; otherwise the result would
// carry earlier bytes.
std::string encode(const HandshakeMessage& m) {
  std::vector<uint8_t> out;
  m.serialize_cbor(out);
  return to_hex(out);
}

// The cast comes before the shift because shifting a 64-bit operand by 64 is undefined.
constexpr u128 kTwo64 = static_cast<u128>(1) << 64;

TEST(HandshakeMessageCbor, EncodesTheDocumentedBytes) {
  // a2 opens a map of two, 64 and 6a are text heads for 4 and 10 bytes, and 19 03 e8 is 1000 in a
  // two-byte argument (3 * 256 + 232).
  EXPECT_EQ(encode({"PING", 1000}),
            "a2 64 6b 69 6e 64 64 50 49 4e 47 6a 73 65 6e 74 5f 61 74 5f 6d 73 19 03 e8");
}

TEST(HandshakeMessageCbor, SentAtUsesShortestHeadsAndBignumFromTwoToThe64) {
  const std::string prefix = "a2 64 6b 69 6e 64 64 50 4f 4e 47 6a 73 65 6e 74 5f 61 74 5f 6d 73 ";
  // The values sit on the edges where the head changes: 23 fits inside the head byte as 17, while
  // 24 needs an extra byte, 18 18. The last eight-byte integer is 2^64 - 1; one more becomes tag 2
  // (c2) over a nine-byte string (49) holding 01 and eight zeros.
  struct Case {
    u128 value;
    const char* tail;
  } cases[] = {
      {23, "17"},
      {24, "18 18"},
      {static_cast<u128>(1) << 32, "1b 00 00 00 01 00 00 00 00"},
      {kTwo64 - 1, "1b ff ff ff ff ff ff ff ff"},
      {kTwo64, "c2 49 01 00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    HandshakeMessage m{"PONG", c.value};
    EXPECT_EQ(encode(m), prefix + c.tail);
    // encode returns text, so the record is serialized again to get raw bytes for the way back.
    std::vector<uint8_t> bytes;
    m.serialize_cbor(bytes);
    auto back = HandshakeMessage::deserialize_cbor(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, m);
  }
}

// The map {"kind": "PING", "sent_at_ms": <value bytes>}.
std::vector<uint8_t> with_sent_at(const std::string& value) {
  // The a2 head promises two entries, so the value must be one complete item; bytes beyond it
  // would fall after the map and go unnoticed.
  return hex("a2 64 6b 69 6e 64 64 50 49 4e 47 6a 73 65 6e 74 5f 61 74 5f 6d 73 " + value);
}

// A bignum with no bytes (c2 40) is zero, and leading zeros are allowed as long as the string
// stays within 16 bytes, which is the width of u128. Tag 2 may also be spelled d8 02, with its
// number in a following byte.
TEST(HandshakeMessageCbor, SentAtForms) {
  struct Case {
    std::string value;
    u128 expected;
  } cases[] = {
      {"c2 40", 0},
      {"d8 02 41 07", 7},
      {"1b 00 00 00 00 00 00 00 05", 5},  // non-shortest forms are read
      {"18 05", 5},
      {"c2 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 2a", 42},
      {"c2 50 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff", ~static_cast<u128>(0)},
  };
  for (const auto& c : cases) {
    auto m = HandshakeMessage::deserialize_cbor(with_sent_at(c.value));
    ASSERT_TRUE(m.ok()) << c.value << ": " << m.error().message();
    EXPECT_TRUE(m->sent_at_ms == c.expected) << c.value;
  }
}

// Length is judged before value: the 17-byte bignum only holds 1 and still fails. The long tag
// head d9 00 02 names the same tag as d8 02, which is read, yet it is refused. Text 61 31 is the
// digit "1" and is not converted to a number.
TEST(HandshakeMessageCbor, SentAtRefusals) {
  for (const char* value : {
           "c2 51 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01",  // 17 bytes
           "c2 5f 41 01 ff",                                            // chunked bignum
           "c3 41 01",                                                  // negative bignum
           "d9 00 02 41 01",                                            // tag 2 in a long head
           "20",                                                        // -1
           "61 31",                                                     // text
       }) {
    EXPECT_FALSE(HandshakeMessage::deserialize_cbor(with_sent_at(value)).ok()) << value;
  }
}

// Each spelling must give the same record as the canonical bytes. In the chunked row, 7f opens a
// text made of the pieces "ki" and "nd" and ff closes it. In the row with the extra key, the whole
// value {"y": [1, 2]} has to be skipped for the next key to be found.
TEST(HandshakeMessageCbor, EquivalentFormsDecodeAlike) {
  const HandshakeMessage expected{"PING", 1000};
  for (const char* bytes : {
           // sent_at_ms before kind
           "a2 6a 73 65 6e 74 5f 61 74 5f 6d 73 19 03 e8 64 6b 69 6e 64 64 50 49 4e 47",
           // indefinite-length map
           "bf 64 6b 69 6e 64 64 50 49 4e 47 6a 73 65 6e 74 5f 61 74 5f 6d 73 19 03 e8 ff",
           // extra key "x" holding a nested map
           "a3 61 78 a1 61 79 82 01 02 64 6b 69 6e 64 64 50 49 4e 47 6a 73 65 6e 74 5f 61 74 5f 6d 73 19 03 e8",
           // chunked key and value
           "a2 7f 62 6b 69 62 6e 64 ff 7f 62 50 49 62 4e 47 ff 6a 73 65 6e 74 5f 61 74 5f 6d 73 19 03 e8",
           // bytes after the map are ignored
           "a2 64 6b 69 6e 64 64 50 49 4e 47 6a 73 65 6e 74 5f 61 74 5f 6d 73 19 03 e8 ff ff 00",
       }) {
    auto m = HandshakeMessage::deserialize_cbor(hex(bytes));
    ASSERT_TRUE(m.ok()) << bytes << ": " << m.error().message();
    EXPECT_EQ(*m, expected) << bytes;
  }
}

// Offsets point at the head of the offending item, so the bad UTF-8 byte at offset 2 is reported
// at 1, where its text begins. Truncated input reports the point where the bytes ran out: the
// value head at 6 promises four bytes, two follow, and the input ends at 9. An empty map lacks
// both fields, and `kind` is the one named.
TEST(HandshakeMessageCbor, Refusals) {
  struct Case {
    const char* bytes;
    const char* error;
  } cases[] = {
      {"a0", "missing field `kind`"},
      {"a1 6a 73 65 6e 74 5f 61 74 5f 6d 73 01", "missing field `kind`"},
      {"a1 64 6b 69 6e 64 61 50", "missing field `sent_at_ms`"},
      {"a2 64 6b 69 6e 64 61 50 64 6b 69 6e 64 61 50", "duplicate field `kind`"},
      {"82 01 02", "invalid type: sequence, expected struct HandshakeMessage at offset 0"},
      {"a1 01 02", "invalid type: integer `1`, expected field identifier at offset 1"},
      {"a1 41 61 02", "invalid type: byte array, expected field identifier at offset 1"},
      {"a1 61 ff 02", "invalid UTF-8 in text string at offset 1"},
      {"a2 64 6b 69 6e 64 64 50 49", "unexpected end of input at offset 9"},
      {"a1 64 6b 69 6e 64 01", "invalid type: integer `1`, expected a string at offset 6"},
      {"", "unexpected end of input at offset 0"},
  };
  for (const auto& c : cases) {
    auto m = HandshakeMessage::deserialize_cbor(hex(c.bytes));
    ASSERT_FALSE(m.ok()) << c.bytes;
    EXPECT_EQ(m.error().message(), c.error) << c.bytes;
  }
}

TEST(HandshakeMessageCbor, NestingBudgetCoversSkippedValues) {
  // {"x": [[...[0]...]], "kind": "PING", "sent_at_ms": 0} with the map taking one level.
  auto build = [](int depth) {
    std::vector<uint8_t> b = hex("a3 61 78");
    // Each 0x81 is an array of one element, so depth copies nest that many arrays around the
    // integer pushed next.
    b.insert(b.end(), depth, 0x81);
    b.push_back(0x00);
    auto rest = hex("64 6b 69 6e 64 64 50 49 4e 47 6a 73 65 6e 74 5f 61 74 5f 6d 73 00");
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  // The map takes one level and 255 arrays take the rest of the 256; the innermost integer costs
  // nothing. One more array needs 257 and fails, even though its value is only skipped.
  EXPECT_TRUE(HandshakeMessage::deserialize_cbor(build(255), 256).ok());
  auto m = HandshakeMessage::deserialize_cbor(build(256), 256);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().message().find("recursion limit exceeded"), std::string::npos);
  EXPECT_FALSE(HandshakeMessage::deserialize_cbor(hex("a0"), 0).ok());
}

// Keys match by their decoded text, so a chunked "kind" selects the same field as a plain one. An
// unknown key is a successful kOther, not an error, which lets the decoder skip its value.
TEST(HandshakeMessageCbor, FieldIds) {
  struct Case {
    const char* key;
    HandshakeMessage::Field field;
  } cases[] = {
      {"64 6b 69 6e 64", HandshakeMessage::Field::kKind},
      {"6a 73 65 6e 74 5f 61 74 5f 6d 73", HandshakeMessage::Field::kSentAtMs},
      {"64 4b 69 6e 64", HandshakeMessage::Field::kOther},  // "Kind": case counts
      {"7f 62 6b 69 62 6e 64 ff", HandshakeMessage::Field::kKind},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.key);
    cbor::Reader r(bytes);
    auto f = HandshakeMessage::deserialize_field_id(r);
    ASSERT_TRUE(f.ok()) << c.key;
    EXPECT_EQ(*f, c.field) << c.key;
  }
}

}  // namespace handshake_message_test
}  // namespace kovra::wire
