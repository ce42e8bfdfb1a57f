/*
 * Checks the WorkRequest CBOR codec against hand-written bytes. Maps are assembled from shared hex
 * fragments plus a map head, then either compared with the encoder's output or decoded and checked
 * for a record or an error. Separate tests cover the extra nesting level of created_at_ms and the
 * plain text used as a reply.
 */
#include "wire/cbor/records/work_request_cbor.h"

#include <gtest/gtest.h>

#include "codec/cbor/test_bytes.h"
#include "codec/cbor/writer.h"

namespace kovra::wire {
namespace work_request_cbor_test {

using cbor::testing::hex;
using cbor::testing::to_hex;

std::string encode(const WorkRequest& w) {
  std::vector<uint8_t> out;
  serialize_work_request_cbor(w, out);
  return to_hex(out);
}

// Fragments end in a space so they can be joined directly. This one and kPrompt hold a key with
// its value, while kMinKey and kCreatedKey hold the key alone and need a value after them.
const std::string kRequestId = "6a 72 65 71 75 65 73 74 5f 69 64 62 72 31 ";                    // "request_id": "r1"
const std::string kPrompt = "6e 70 72 6f 6d 70 74 5f 63 6f 6e 74 65 78 74 62 68 69 ";          // "prompt_context": "hi"
const std::string kMinKey = "6a 6d 69 6e 5f 74 6f 6b 65 6e 73 ";                               // "min_tokens"
const std::string kCreatedKey = "6d 63 72 65 61 74 65 64 5f 61 74 5f 6d 73 ";                  // "created_at_ms"

TEST(WorkRequestCbor, EncodesTheDocumentedBytes) {
  // 1700000000000 is 0x18bcfe56800, too large for a four-byte argument, so it takes the eight-byte
  // head 1b.
  EXPECT_EQ(encode({"r1", "hi", 4, static_cast<u128>(1700000000000)}),
            "a4 6a 72 65 71 75 65 73 74 5f 69 64 62 72 31 6e 70 72 6f 6d 70 74 5f 63 6f 6e 74 65 78 74 62 68 69 "
            "6a 6d 69 6e 5f 74 6f 6b 65 6e 73 04 6d 63 72 65 61 74 65 64 5f 61 74 5f 6d 73 1b 00 00 01 8b cf e5 68 00");
  // -1 has the argument 0 and becomes the single byte 20; the empty created_at_ms still fills the
  // fourth entry, as f6.
  EXPECT_EQ(encode({"r1", "hi", -1, std::nullopt}), to_hex(hex("a4 " + kRequestId + kPrompt + kMinKey + "20 " + kCreatedKey + "f6")));
}

// Both ends of int32 and of u128 have to survive the round trip. -25 is stored as the argument 24,
// the first that no longer fits in the head byte, hence 38 18. A created_at_ms of 0 is written as
// 00 and must not turn into none.
TEST(WorkRequestCbor, ValueForms) {
  struct Case {
    int32_t min_tokens;
    std::optional<u128> created;
    std::string min_bytes;
    std::string created_bytes;
  } cases[] = {
      {-2147483648, std::nullopt, "3a 7f ff ff ff", "f6"},
      {1000, static_cast<u128>(0), "19 03 e8", "00"},
      {-25, static_cast<u128>(1) << 64, "38 18", "c2 49 01 00 00 00 00 00 00 00 00"},
      {2147483647, ~static_cast<u128>(0), "1a 7f ff ff ff", "c2 50 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) {
    WorkRequest w{"r1", "hi", c.min_tokens, c.created};
    const auto bytes = hex("a4 " + kRequestId + kPrompt + kMinKey + c.min_bytes + " " + kCreatedKey + c.created_bytes);
    EXPECT_EQ(encode(w), to_hex(bytes)) << c.min_tokens;
    auto back = deserialize_work_request_cbor(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, w);
  }
}

// count is the map head and must agree with the entries: a3 for three, or bf with a closing ff in
// the entries. The temporary vector lives until the call returns, and the record owns its strings.
Result<WorkRequest> decode(const std::string& entries, const char* count = "a4") {
  return deserialize_work_request_cbor(hex(std::string(count) + " " + entries));
}

TEST(WorkRequestCbor, DecodingRules) {
  // Undefined and an absent key both read as none; keys in any order.
  auto undefined = decode(kCreatedKey + "f7 " + kMinKey + "04 " + kPrompt + kRequestId);
  ASSERT_TRUE(undefined.ok()) << undefined.error().message();
  EXPECT_EQ(*undefined, (WorkRequest{"r1", "hi", 4, std::nullopt}));
  auto absent = decode(kRequestId + kPrompt + kMinKey + "04", "a3");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->created_at_ms.has_value());
  // Indefinite map, chunked key, extra key with a nested map.
  auto loose = decode(kRequestId + "7f 64 70 72 6f 6d 6a 70 74 5f 63 6f 6e 74 65 78 74 ff 62 68 69 61 78 a1 61 79 80 " +
                          kMinKey + "04 ff",
                      "bf");
  // The chunked key joins "prom" and "pt_context". The ff after min_tokens ends the map, so
  // created_at_ms is simply absent.
  ASSERT_TRUE(loose.ok()) << loose.error().message();
  EXPECT_EQ(*loose, (WorkRequest{"r1", "hi", 4, std::nullopt}));
  // A 16-byte bignum holding a small value, and an eight-byte created_at_ms of any size.
  auto big = decode(kRequestId + kPrompt + kMinKey + "04 " + kCreatedKey + "c2 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 09");
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(*big->created_at_ms == 9);
  // The eight-byte head is accepted for 9 here, whereas min_tokens refuses that width whatever the
  // value.
  auto eight = decode(kRequestId + kPrompt + kMinKey + "04 " + kCreatedKey + "1b 00 00 00 00 00 00 00 09");
  ASSERT_TRUE(eight.ok());
  EXPECT_TRUE(*eight->created_at_ms == 9);
}

// The min_tokens rows fail for different reasons: an eight-byte head around 4, then 2147483648 and
// -2147483649, each one step outside int32, then null for a required field. The row with
// min_tokens twice also lacks prompt_context, but the duplicate is found while the map is read and
// so is reported first. For an empty map, request_id is the first field checked.
TEST(WorkRequestCbor, Refusals) {
  struct Case {
    std::string entries;
    const char* count;
    std::string error;  // empty: any error
  } cases[] = {
      {kRequestId + kPrompt + kMinKey + "1b 00 00 00 00 00 00 00 04", "a3", ""},
      {kRequestId + kPrompt + kMinKey + "1a 80 00 00 00", "a3", ""},
      {kRequestId + kPrompt + kMinKey + "3a 80 00 00 00", "a3", ""},
      {kRequestId + kPrompt + kMinKey + "f6", "a3", ""},
      {kRequestId + kPrompt + kMinKey + "04 " + kCreatedKey + "c2 51 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 09", "a4", ""},
      {kRequestId + kPrompt + kMinKey + "04 " + kCreatedKey + "c3 41 01", "a4", ""},
      {kRequestId + kPrompt + kMinKey + "04 " + kCreatedKey + "20", "a4", ""},
      {kRequestId + kMinKey + "04 " + kMinKey + "05", "a3", "duplicate field `min_tokens`"},
      {kRequestId, "a1", "missing field `prompt_context`"},
      {"", "a0", "missing field `request_id`"},
      {"4a 72 65 71 75 65 73 74 5f 69 64 62 72 31", "a1", "invalid type: byte array, expected field identifier at offset 1"},
      {"", "80", "invalid type: sequence, expected struct WorkRequest at offset 0"},
  };
  for (const auto& c : cases) {
    auto w = decode(c.entries, c.count);
    ASSERT_FALSE(w.ok()) << c.entries;
    if (!c.error.empty()) {
      EXPECT_EQ(w.error().message(), c.error) << c.entries;
    }
  }
}

// The map uses one level and a numeric created_at_ms a second, so a budget of 2 passes and 1
// fails. Null returns before the level is taken and fits in 1.
TEST(WorkRequestCbor, CreatedAtCostsALevel) {
  const auto bytes = hex("a4 " + kRequestId + kPrompt + kMinKey + "04 " + kCreatedKey + "05");
  EXPECT_TRUE(deserialize_work_request_cbor(bytes, 2).ok());
  EXPECT_FALSE(deserialize_work_request_cbor(bytes, 1).ok());
  const auto null_bytes = hex("a4 " + kRequestId + kPrompt + kMinKey + "04 " + kCreatedKey + "f6");
  EXPECT_TRUE(deserialize_work_request_cbor(null_bytes, 1).ok());
}

// The reply has no map around it: the reader takes the text from the very first byte.
TEST(WorkRequestCbor, ReplyTextRoundTrip) {
  std::vector<uint8_t> out;
  cbor::Writer(out).text("published kovra-work");
  cbor::Reader r(out);
  EXPECT_EQ(*r.read_text(), "published kovra-work");
}

}  // namespace work_request_cbor_test
}  // namespace kovra::wire
