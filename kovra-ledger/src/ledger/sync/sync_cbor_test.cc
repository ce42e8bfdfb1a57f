/*
 * Pins down the CBOR form of ledger sync requests and responses: the exact bytes written, round
 * trips, and which hand-built inputs decode or fail with which error. The byte-level cases are
 * composed through build, which runs a callback against a CBOR writer. request_error and
 * response_error then reduce a decode to one string, so success and failure compare alike.
 * sample_tx supplies the transaction that the encoding, round-trip and response decoding tests
 * share, so changing one of its values affects all three.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/hex.h"
#include "ledger/state/test_support.h"
#include "ledger/sync/sync_messages.h"
#include "codec/cbor/writer.h"

namespace kovra::ledger {
namespace sync_cbor_test {

using Bytes = std::vector<uint8_t>;

std::string hex(const Bytes& b) { return hex_encode(b); }

// Returns what f writes, with nothing added around it. Map and array sizes are announced by hand
// inside f, so adding or dropping an entry in a case means changing its begin_map or begin_array
// count too.
Bytes build(const std::function<void(cbor::Writer&)>& f) {
  Bytes out;
  cbor::Writer w(out);
  f(w);
  return out;
}

// Folds both outcomes into one string: "ok" on success, otherwise the decoder's message. Callers
// mostly compare the full text, so rewording an error in the decoder breaks these tests.
std::string request_error(const Bytes& b) {
  auto r = LedgerSyncRequest::read_cbor(b);
  return r.ok() ? "ok" : r.error().message();
}
std::string response_error(const Bytes& b) {
  auto r = LedgerSyncResponse::read_cbor(b);
  return r.ok() ? "ok" : r.error().message();
}

// The numbers sit on encoding edges: -1 is the first negative integer, 24 the first value too
// large for CBOR's initial byte, and 2^64 the first too large for a plain CBOR integer.
// ResponseDecodingRules writes the same values out by hand and expects equality, so change both
// together.
ComputeCreditTx sample_tx() {
  ComputeCreditTx tx;
  tx.tx_id = "t";
  tx.from_wallet = "f";
  tx.to_wallet = "g";
  tx.amount = -1;
  tx.request_id = "r";
  tx.step_id = "s";
  tx.nonce = 24;
  tx.created_at_ms = static_cast<u128>(1) << 64;
  tx.signer_pubkey_hex = "k";
  tx.signature_hex = "x";
  return tx;
}

TEST(SyncCbor, WorkedEncodings) {
  // a1 opens a map of one entry, 64 is a four-byte text ("type") and 6c a twelve-byte text
  // ("head_request"). The variant name travels as an ordinary map entry beside the members.
  EXPECT_EQ(hex(LedgerSyncRequest::write_cbor({HeadRequest{}})),
            "a164747970656c686561645f72657175657374");
  // 512 does not fit in one byte, so it is written as 19 followed by the two bytes 0200, while
  // height 1 is the single byte 01.
  EXPECT_EQ(hex(LedgerSyncRequest::write_cbor({RangeRequest{1, 512}})),
            "a364747970656d72616e67655f726571756573746b66726f6d5f686569676874016"
            "96d61785f6974656d73190200");
  // An empty transaction list is still written, as 80 (array of zero), and f4 is false. No member
  // is left out for being zero, false or empty.
  EXPECT_EQ(hex(LedgerSyncResponse::write_cbor({RangeResponse{1, 0, false, {}}})),
            "a564747970656e72616e67655f726573706f6e73656b66726f6d5f686569676874016a656e645f6865"
            "6967687400686861735f6d6f7265f463747873" "80");
  // Heights 23 and 24 straddle the one-byte limit: 23 is 17 alone, 24 needs the prefix 18 and then
  // 18. Each search string includes the key's length byte and text, so the match is tied to that
  // member.
  std::string tx = hex(LedgerSyncResponse::write_cbor({RangeResponse{23, 24, true, {sample_tx()}}}));
  EXPECT_NE(tx.find("6b66726f6d5f686569676874" "17"), std::string::npos);  // from_height 23
  EXPECT_NE(tx.find("6a656e645f686569676874" "1818"), std::string::npos);  // end_height 24
  EXPECT_NE(tx.find("81aa"), std::string::npos);                           // one map of ten
  EXPECT_NE(tx.find("66616d6f756e74" "20"), std::string::npos);            // amount -1
  // 2^64 becomes a bignum: c2 is tag 2, 49 a nine-byte string, then 01 and eight zero bytes.
  EXPECT_NE(tx.find("6d637265617465645f61745f6d73" "c249010000000000000000"), std::string::npos);
  // 2^32 is the smallest value that needs the eight-byte form, prefix 1b.
  EXPECT_NE(hex(LedgerSyncRequest::write_cbor({HashProbe{uint64_t{1} << 32, 0}})).find(
                "1b0000000100000000"),
            std::string::npos);
}

TEST(SyncCbor, EveryMessageRoundTrips) {
  ComputeCreditTx big = testing::pay(testing::seed_a(), "bob", 7, 3);
  // The largest u128, a bignum of sixteen ff bytes; the transaction below uses the largest value
  // that still fits a plain integer. Together with sample_tx they cover both sides of the switch
  // between the two forms.
  big.created_at_ms = ~static_cast<u128>(0);
  ComputeCreditTx small = sample_tx();
  small.created_at_ms = UINT64_MAX;
  // The probe with 5 before 4 is deliberate input: the codec carries numbers through unchanged and
  // does not check that a range makes sense.
  const std::vector<LedgerSyncRequest> requests = {
      {HeadRequest{}}, {RangeRequest{0, UINT64_MAX}}, {HashProbe{5, 4}}};
  for (const auto& r : requests) {
    auto back = LedgerSyncRequest::read_cbor(LedgerSyncRequest::write_cbor(r));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, r);
  }
  const std::vector<LedgerSyncResponse> responses = {
      {HeadResponse{LedgerHead{9, std::string(64, 'a'), std::string(64, 'b')}}},
      {RangeResponse{1, 2, true, {big, small, sample_tx()}}},
      {HashProbeResponse{1, 1000, {std::string(64, 'c'), "d"}}},
      {SyncError{"nope"}}};
  for (const auto& r : responses) {
    auto back = LedgerSyncResponse::read_cbor(LedgerSyncResponse::write_cbor(r));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, r);
  }
}

// Each row gives the bytes and either "ok" with the expected message or the exact error text. The
// decoded column is read only for "ok" rows, so the failing rows leave it out.
TEST(SyncCbor, RequestDecodingRules) {
  auto text = [](cbor::Writer& w, std::string_view s) { w.text(s); };
  struct Case {
    const char* what;
    Bytes bytes;
    std::string want;  // "ok" or the error text
    LedgerSyncRequest decoded = {};
  };
  const std::vector<Case> cases = {
      {"type last",
       build([&](cbor::Writer& w) {
         w.begin_map(3);
         // The comma operator evaluates left to right, so each key is written before its value.
         // The members come before the type here, so they must be kept until the variant is known.
         text(w, "max_items"), w.unsigned_int(10);
         text(w, "from_height"), w.unsigned_int(5);
         text(w, "type"), text(w, "range_request");
       }),
       "ok", {RangeRequest{5, 10}}},
      {"head request with extra entries",
       build([&](cbor::Writer& w) {
         w.begin_map(3);
         // A key of -4 passes here because a head request has no members to match keys against.
         // The "negative key" row shows the same kind of key refused for a range request.
         w.signed_int(-4), w.null();
         text(w, "type"), text(w, "head_request");
         text(w, "x"), w.begin_array(0);
       }),
       "ok", {HeadRequest{}}},
      {"extra entry limit is ignored",
       build([&](cbor::Writer& w) {
         w.begin_map(4);
         text(w, "type"), text(w, "range_request");
         text(w, "from_height"), w.unsigned_int(1);
         text(w, "limit"), w.unsigned_int(3);
         text(w, "max_items"), w.unsigned_int(2);
       }),
       "ok", {RangeRequest{1, 2}}},
      {"keys by position and as byte strings, indefinite map",
       build([&](cbor::Writer& w) {
         w.begin_indefinite_map();
         const uint8_t type[] = {'t', 'y', 'p', 'e'};
         w.bytes(type), text(w, "hash_probe");
         // Integer keys count the variant's members from zero, leaving out the type. Key 1 is thus
         // the second member of the probe and gets 9, while from_height, named as a byte string,
         // gets 3.
         w.unsigned_int(1), w.unsigned_int(9);
         const uint8_t from[] = {'f', 'r', 'o', 'm', '_', 'h', 'e', 'i', 'g', 'h', 't'};
         w.bytes(from), w.unsigned_int(3);
         w.unsigned_int(7), w.unsigned_int(1);  // past the last member: skipped
         w.end_indefinite();
       }),
       "ok", {HashProbe{3, 9}}},
      {"array form", build([&](cbor::Writer& w) {
         // In array form the type comes first and the members follow in order. The lengths in the
         // errors below leave the type out: an array of two reports length 1, an array of four
         // reports length 3.
         w.begin_array(3), text(w, "range_request"), w.unsigned_int(5), w.unsigned_int(10);
       }),
       "ok", {RangeRequest{5, 10}}},
      {"array form, one member short", build([&](cbor::Writer& w) {
         w.begin_array(2), text(w, "range_request"), w.unsigned_int(5);
       }),
       "invalid length 1, expected struct variant LedgerSyncRequest::RangeRequest with 2 elements"},
      {"array form, one member too many", build([&](cbor::Writer& w) {
         w.begin_array(4), text(w, "range_request"), w.unsigned_int(5), w.unsigned_int(10),
             w.unsigned_int(1);
       }),
       "invalid length 3, expected 2 elements in sequence"},
      {"head request array with a member", build([&](cbor::Writer& w) {
         w.begin_array(2), text(w, "head_request"), w.unsigned_int(1);
       }),
       "invalid length 1, expected 0 elements in sequence"},
      {"empty array", build([&](cbor::Writer& w) { w.begin_array(0); }), "missing field `type`"},
      {"empty map", build([&](cbor::Writer& w) { w.begin_map(0); }), "missing field `type`"},
      {"two type entries", build([&](cbor::Writer& w) {
         w.begin_map(2), text(w, "type"), text(w, "head_request"), text(w, "type"),
             text(w, "head_request");
       }),
       "duplicate field `type`"},
      {"unknown variant", build([&](cbor::Writer& w) {
         w.begin_map(1), text(w, "type"), text(w, "range");
       }),
       "unknown variant `range`, expected one of `head_request`, `range_request`, `hash_probe`"},
      {"not a map or array", build([&](cbor::Writer& w) { w.unsigned_int(5); }),
       "invalid type: integer `5`, expected internally tagged enum LedgerSyncRequest"},
      {"negative key", build([&](cbor::Writer& w) {
         w.begin_map(2), text(w, "type"), text(w, "range_request"), w.signed_int(-1),
             w.unsigned_int(1);
       }),
       "invalid type: integer `-1`, expected field identifier"},
      {"missing member", build([&](cbor::Writer& w) {
         w.begin_map(2), text(w, "type"), text(w, "range_request"), text(w, "from_height"),
             w.unsigned_int(1);
       }),
       "missing field `max_items`"},
      {"member by name and by position", build([&](cbor::Writer& w) {
         // Key 0 is from_height again, so it collides with the named entry. The second member is
         // absent as well, yet the duplicate is the error reported.
         w.begin_map(3), text(w, "type"), text(w, "hash_probe"), text(w, "from_height"),
             w.unsigned_int(1), w.unsigned_int(0), w.unsigned_int(2);
       }),
       "duplicate field `from_height`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(request_error(c.bytes), c.want);
    if (c.want == "ok") {
      EXPECT_EQ(*LedgerSyncRequest::read_cbor(c.bytes), c.decoded);
    }
  }
  // Failures whose wording is the CBOR reader's own.
  const std::vector<Bytes> refused = {
      build([&](cbor::Writer& w) { w.begin_map(1), text(w, "type"), w.unsigned_int(1); }),
      build([&](cbor::Writer& w) {
        w.begin_map(3), text(w, "type"), text(w, "range_request"), text(w, "from_height"),
            w.signed_int(-1), text(w, "max_items"), w.unsigned_int(1);
      }),
      build([&](cbor::Writer& w) {
        // A bignum is refused for a height even when its value, here 1, would fit. Only the
        // transaction time is shown accepting one.
        w.begin_map(3), text(w, "type"), text(w, "range_request"), text(w, "from_height"),
            w.tag(2), w.bytes(std::vector<uint8_t>{1}), text(w, "max_items"), w.unsigned_int(1);
      }),
      build([&](cbor::Writer& w) {  // a tag even inside an ignored entry
        w.begin_map(2), text(w, "type"), text(w, "head_request"), text(w, "x"), w.tag(55),
            w.null();
      }),
      {0xa1, 0x64, 't', 'y'},  // truncated
  };
  for (const Bytes& b : refused) EXPECT_NE(request_error(b), "ok") << hex(b);
}

TEST(SyncCbor, ResponseDecodingRules) {
  auto text = [](cbor::Writer& w, std::string_view s) { w.text(s); };
  // A transaction in array form, its texts as byte strings, its time as a
  // bignum, inside a range response whose tag comes last.
  Bytes ok = build([&](cbor::Writer& w) {
    w.begin_map(5);
    text(w, "txs");
    w.begin_array(1);
    w.begin_array(10);
    const uint8_t id[] = {'t'};
    w.bytes(id), text(w, "f"), text(w, "g"), w.signed_int(-1), text(w, "r"), text(w, "s");
    w.unsigned_int(24), w.unsigned_big(static_cast<u128>(1) << 64), text(w, "k"), text(w, "x");
    text(w, "has_more"), w.boolean(false);
    text(w, "end_height"), w.unsigned_int(0);
    text(w, "from_height"), w.unsigned_int(1);
    text(w, "type"), text(w, "range_response");
  });
  auto decoded = LedgerSyncResponse::read_cbor(ok);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(std::get<RangeResponse>(decoded->message).txs.at(0), sample_tx());

  // Wraps one transaction in an otherwise valid range response, so a failure comes from the
  // transaction itself. The callback must write exactly one item, since the array around it
  // announces one.
  auto with_tx = [&](const std::function<void(cbor::Writer&)>& tx) {
    return build([&](cbor::Writer& w) {
      w.begin_map(5), text(w, "type"), text(w, "range_response"), text(w, "from_height"),
          w.unsigned_int(1), text(w, "end_height"), w.unsigned_int(1), text(w, "has_more"),
          w.boolean(false), text(w, "txs"), w.begin_array(1);
      tx(w);
    });
  };
  // No type entry precedes a transaction's members, so the reported length is the array's full
  // nine.
  EXPECT_EQ(response_error(with_tx([&](cbor::Writer& w) {
              w.begin_array(9), text(w, "t"), text(w, "f"), text(w, "g"), w.unsigned_int(1),
                  text(w, "r"), text(w, "s"), w.unsigned_int(1), w.unsigned_int(1), text(w, "k");
            })),
            "invalid length 9, expected struct ComputeCreditTx with 10 elements");
  EXPECT_EQ(response_error(with_tx([&](cbor::Writer& w) {
              w.begin_map(1), text(w, "tx_id"), text(w, "a");
            })),
            "missing field `from_wallet`");
  // In CBOR tag 3 marks a negative bignum, -1 minus the value, so this time would be -2, which an
  // unsigned field cannot hold.
  EXPECT_NE(response_error(with_tx([&](cbor::Writer& w) {  // tag 3 time
              w.begin_array(10), text(w, "t"), text(w, "f"), text(w, "g"), w.unsigned_int(1),
                  text(w, "r"), text(w, "s"), w.unsigned_int(1), w.tag(3),
                  w.bytes(std::vector<uint8_t>{1}), text(w, "k"), text(w, "x");
            })),
            "ok");
  // Seventeen bytes with a nonzero first byte exceed the sixteen of a u128.
  EXPECT_NE(response_error(with_tx([&](cbor::Writer& w) {  // 17-byte bignum
              w.begin_array(10), text(w, "t"), text(w, "f"), text(w, "g"), w.unsigned_int(1),
                  text(w, "r"), text(w, "s"), w.unsigned_int(1), w.tag(2),
                  w.bytes(std::vector<uint8_t>(17, 1)), text(w, "k"), text(w, "x");
            })),
            "ok");
  // Byte strings are accepted for text members, as in the first case, but their content must still
  // be valid UTF-8; the byte ff never occurs in it.
  EXPECT_NE(response_error(with_tx([&](cbor::Writer& w) {  // text bytes not UTF-8
              const uint8_t bad[] = {0xff};
              w.begin_array(10), w.bytes(bad), text(w, "f"), text(w, "g"), w.unsigned_int(1),
                  text(w, "r"), text(w, "s"), w.unsigned_int(1), w.unsigned_int(1),
                  text(w, "k"), text(w, "x");
            })),
            "ok");
  EXPECT_EQ(response_error(build([&](cbor::Writer& w) {
              w.begin_map(1), text(w, "type"), text(w, "pong");
            })),
            "unknown variant `pong`, expected one of `head_response`, `range_response`, "
            "`hash_probe_response`, `error`");
  EXPECT_EQ(response_error(build([&](cbor::Writer& w) {
              w.begin_array(1), text(w, "head_response");
            })),
            "invalid length 0, expected struct variant LedgerSyncResponse::HeadResponse with 1 element");
  // The outer array has the right size, so the error comes from the nested head, which has two of
  // its three elements.
  EXPECT_EQ(response_error(build([&](cbor::Writer& w) {
              w.begin_array(2), text(w, "head_response"), w.begin_array(2), w.unsigned_int(1),
                  text(w, "a");
            })),
            "invalid length 2, expected struct LedgerHead with 3 elements");
  EXPECT_EQ(response_error(build([&](cbor::Writer& w) { w.text("x"); })),
            "invalid type: string, expected internally tagged enum LedgerSyncResponse");

  // A message cut at the size limit no longer decodes.
  RangeResponse huge{1, 1, false, {}};
  ComputeCreditTx fat = sample_tx();
  fat.step_id.assign(1 << 20, 'z');
  // Eleven step ids of 1 MiB each give a little over 11 MiB. If the size limit grows beyond that,
  // this count has to grow too.
  for (int i = 0; i < 11; ++i) huge.txs.push_back(fat);
  Bytes bytes = LedgerSyncResponse::write_cbor({huge});
  // Must hold before the resize, which would otherwise pad the message with zeros instead of
  // cutting it.
  ASSERT_GT(bytes.size(), kMaxSyncResponseBytes);
  bytes.resize(kMaxSyncResponseBytes);
  EXPECT_NE(response_error(bytes), "ok");
}

}  // namespace sync_cbor_test
}  // namespace kovra::ledger
