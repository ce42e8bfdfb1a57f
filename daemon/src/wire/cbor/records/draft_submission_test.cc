/*
 * Checks the CBOR form of a draft submission against bytes written out by hand, then feeds the
 * decoder messages pieced together from key and value fragments. The pieces make it possible to
 * vary one integer head, drop a field or repeat one while the rest of the message stays valid. The
 * debug line is compared as exact text.
 */
#include "wire/cbor/records/draft_submission.h"

#include <gtest/gtest.h>

#include "codec/cbor/test_bytes.h"

namespace kovra::wire {
namespace draft_submission_test {

using cbor::testing::hex;
using cbor::testing::to_hex;

const char kExample[] =
    "a4 67 74 61 73 6b 5f 69 64 61 74 6d 73 63 6f 75 74 5f 70 65 65 72 5f 69 64 61 70 69 73 65 71 5f 73 74 61 72 "
    "74 00 6c 64 72 61 66 74 5f 74 6f 6b 65 6e 73 82 01 19 01 2c";

// "task_id": "t", "scout_peer_id": "p" as map entries.
const std::string kIds = "67 74 61 73 6b 5f 69 64 61 74 6d 73 63 6f 75 74 5f 70 65 65 72 5f 69 64 61 70 ";
// The first byte is the text head, 0x60 plus the length: 69 announces the nine letters of
// seq_start, and 6c below the twelve of draft_tokens. The trailing space lets the fragments be
// joined directly.
const std::string kSeqStartKey = "69 73 65 71 5f 73 74 61 72 74 ";
const std::string kTokensKey = "6c 64 72 61 66 74 5f 74 6f 6b 65 6e 73 ";

TEST(DraftSubmissionCbor, EncodesTheDocumentedBytes) {
  DraftSubmission d{"t", "p", 0, {1, 300}};
  std::vector<uint8_t> out;
  d.serialize_cbor(out);
  EXPECT_EQ(out, hex(kExample));
  auto back = DraftSubmission::deserialize_cbor(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, d);
}

TEST(DraftSubmissionCbor, EmptyAndIndefiniteTokenLists) {
  DraftSubmission d{"t", "p", 7, {}};
  std::vector<uint8_t> out;
  d.serialize_cbor(out);
  // The token list is written last, so an empty one ends the message with its bare array head, 80.
  EXPECT_EQ(to_hex(out).substr(to_hex(out).size() - 2), "80");
  EXPECT_EQ(*DraftSubmission::deserialize_cbor(out), d);

  // 9f opens an array without a declared length and ff closes it.
  auto indefinite = DraftSubmission::deserialize_cbor(hex("a4 " + kIds + kSeqStartKey + "00 " + kTokensKey + "9f 01 02 ff"));
  ASSERT_TRUE(indefinite.ok()) << indefinite.error().message();
  EXPECT_EQ(indefinite->draft_tokens, (std::vector<uint32_t>{1, 2}));
}

TEST(DraftSubmissionCbor, IntegerWidths) {
  // The width of the head decides, not the value: 5 passes in four bytes and fails in eight. 20 is
  // the integer -1 and f6 is null, both of the wrong type.
  struct Case {
    const char* seq_start;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"1a 00 00 00 05", true, 5},
      {"1a ff ff ff ff", true, 4294967295u},
      {"1b 00 00 00 00 00 00 00 05", false, 0},
      {"20", false, 0},
      {"f6", false, 0},
  };
  for (const auto& c : cases) {
    auto d = DraftSubmission::deserialize_cbor(
        hex("a4 " + kIds + kSeqStartKey + c.seq_start + " " + kTokensKey + "80"));
    EXPECT_EQ(d.ok(), c.ok) << c.seq_start;
    if (d.ok()) {
      EXPECT_EQ(d->seq_start, c.value);
    }
  }
  // The same width rule holds for each token, here a 1 in the eight-byte form.
  EXPECT_FALSE(DraftSubmission::deserialize_cbor(
                   hex("a4 " + kIds + kSeqStartKey + "00 " + kTokensKey + "81 1b 00 00 00 00 00 00 00 01"))
                   .ok());
}

TEST(DraftSubmissionCbor, MissingAndDuplicateFields) {
  struct Case {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"a0", "missing field `task_id`"},
      {"a3 " + kIds + kSeqStartKey + "00", "missing field `draft_tokens`"},
      {"a3 " + kIds + kTokensKey + "80", "missing field `seq_start`"},
      {"a5 " + kIds + kSeqStartKey + "00 " + kSeqStartKey + "01 " + kTokensKey + "80", "duplicate field `seq_start`"},
      {"a2 " + kIds.substr(0, 30) + kIds.substr(0, 30), "duplicate field `task_id`"},
  };
  for (const auto& c : cases) {
    auto d = DraftSubmission::deserialize_cbor(hex(c.bytes));
    ASSERT_FALSE(d.ok()) << c.bytes;
    EXPECT_EQ(d.error().message(), c.error) << c.bytes;
  }
}

TEST(DraftSubmissionCbor, DebugText) {
  DraftSubmission d{"t", "p", 0, {1, 300}};
  EXPECT_EQ(d.debug_text(), R"(DraftSubmission { task_id: "t", scout_peer_id: "p", seq_start: 0, draft_tokens: [1, 300] })");
  DraftSubmission odd{"a\"b\\c\n\x01", "", 9, {}};
  EXPECT_EQ(odd.debug_text(),
            R"(DraftSubmission { task_id: "a\"b\\c\n\u{1}", scout_peer_id: "", seq_start: 9, draft_tokens: [] })");
}

}  // namespace draft_submission_test
}  // namespace kovra::wire
