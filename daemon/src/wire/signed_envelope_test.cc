/*
 * Reads signed envelopes by the two routes they arrive on: HTTP bodies, where an outer `envelope`
 * member wraps them and errors carry a member path, and gossip bytes, where the envelope stands
 * bare and errors carry only a position. The cases pin object and array forms, error texts and the
 * float handling of work responses. No signature or hash is checked here, so placeholder texts are
 * enough.
 */
#include "wire/signed_envelope.h"

#include <gtest/gtest.h>

#include "wire/registry_payloads.h"
#include "wire/test_support.h"
#include "wire/work.h"

namespace kovra::wire {
namespace signed_envelope_test {

using testing::body_error;
using testing::Case;

using RegistrationBody = SignedRequest<NodeRegistration>;
using HeartbeatBody = SignedRequest<NodeHeartbeat>;

// The payload goes in as raw text, so a case can pass a malformed one. Extra members follow
// signature_hex and must bring their own leading comma. The text before the payload is 82 bytes
// long, which the expected columns rely on: the `5` in `{"node_pubkey": 5` is byte 17 of the
// payload and so column 99.
std::string envelope(std::string_view payload, std::string_view extra = "") {
  return std::string(R"({"envelope": {"signer_pubkey_hex": "x", "nonce": 1, "timestamp_ms": 2, "payload": )") +
         std::string(payload) + R"(, "payload_hash_hex": "x", "signature_hex": "x")" +
         std::string(extra) + "}}";
}

TEST(SignedRequest, ReadsEveryForm) {
  // The payload leaves out capacity and timestamp_ms, which the object form allows for both.
  auto r = json::read_json_body<RegistrationBody>(envelope(R"({"node_pubkey": "ab", "role": "scout"})"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->envelope.nonce, 1u);
  EXPECT_EQ(r->envelope.timestamp_ms, 2u);
  EXPECT_EQ(r->envelope.payload.role, "scout");

  // Keys in any order, payload first, unknown keys at both levels.
  auto reordered = json::read_json_body<RegistrationBody>(
      R"({"x": [{"a": 1}], "envelope": {"payload": {"role": "r", "node_pubkey": "k", "z": {}}, "signature_hex": "", "payload_hash_hex": "", "timestamp_ms": 0, "nonce": 0, "signer_pubkey_hex": "", "w": [[]]}})");
  ASSERT_TRUE(reordered.ok()) << reordered.error().text();
  EXPECT_EQ(reordered->envelope.payload.node_pubkey, "k");

  // The array form works at each level: the outer array holds one envelope, and its fourth element
  // is the payload. That one needs null for the capacity but may end before the time.
  auto array = json::read_json_body<RegistrationBody>(R"([["x", 1, 2, ["ab", "scout", null], "x", "x"]])");
  ASSERT_TRUE(array.ok()) << array.error().text();
  EXPECT_EQ(array->envelope.payload.node_pubkey, "ab");
}

// A path step is a member name where the input used an object and an index where it used an array,
// so a bad first payload field is `envelope[3][0]`. A wrong length or missing member is reported
// under the record that lacks it. Too many elements are not counted: reading stops after the
// sixth, and the seventh is trailing characters.
TEST(SignedRequest, ErrorsCarryTheirPath) {
  const Case cases[] = {
      {"{}", "missing field `envelope` at line 1 column 2"},
      {R"({"envelope": {}})", "envelope: missing field `signer_pubkey_hex` at line 1 column 15"},
      {R"({"envelope": null})", "envelope: invalid type: null, expected struct SignedEnvelope at line 1 column 17"},
      {R"("x")", R"(invalid type: string "x", expected struct SignedRequest at line 1 column 3)"},
      {"[]", "invalid length 0, expected struct SignedRequest with 1 element at line 1 column 2"},
      {R"({"envelope": ["x", 1, 2, ["ab", "scout", null], "x"]})",
       "envelope: invalid length 5, expected struct SignedEnvelope with 6 elements at line 1 column 52"},
      {R"({"envelope": ["x", 1, 2, ["ab", "scout", null], "x", "x", "x"]})",
       "envelope: trailing characters at line 1 column 59"},
      {R"({"envelope": ["x", -1, 2, ["ab", "scout", null], "x", "x"]})",
       "envelope[1]: invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"envelope": ["x", 1, 2, [5, "scout", null], "x", "x"]})",
       "envelope[3][0]: invalid type: integer `5`, expected a string at line 1 column 27"},
      {envelope(R"({"node_pubkey": 5, "role": "scout"})"),
       "envelope.payload.node_pubkey: invalid type: integer `5`, expected a string at line 1 column 99"},
      {envelope(R"({"node_pubkey": "ab"})"), "envelope.payload: missing field `role` at line 1 column 103"},
      {envelope(R"({"node_pubkey": "ab", "role": "r"})", R"(, "nonce": 1)"),
       "envelope: duplicate field `nonce` at line 1 column 172"},
      {R"({"envelope": {"signer_pubkey_hex": "x", "nonce": 1, "timestamp_ms": 2, "payload_hash_hex": "x"}})",
       "envelope: missing field `payload` at line 1 column 95"},
      {R"({"envelope": {"n\u006fnce": 18446744073709551616}})",
       "envelope.nonce: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 48"},
      {R"({"envelope": {"timestamp_ms": 340282366920938463463374607431768211456}})",
       "envelope.timestamp_ms: number out of range at line 1 column 69"},
      {R"({"envelope": {"timestamp_ms": "1"}})", "envelope.timestamp_ms: invalid number at line 1 column 31"},
      {R"({"envelope": {"timestamp_ms": 1.5}})", "envelope: expected `,` or `}` at line 1 column 32"},
      {R"({"envelope": {"Nonce": 1}})", "envelope: missing field `signer_pubkey_hex` at line 1 column 25"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_error<RegistrationBody>(c.input), c.expected) << c.input;
  // A second envelope fails even when the first was complete.
  std::string twice = envelope(R"({"node_pubkey": "ab", "role": "r"})");
  // Dropping the outer closing brace lets the second envelope join the same object. Its value 1
  // would be a type error, but the repeated key fails first.
  twice.pop_back();
  twice += R"(, "envelope": 1})";
  EXPECT_EQ(testing::body_message<RegistrationBody>(twice), "duplicate field `envelope`");
}

TEST(SignedRequest, EmptyTextsPassTheReader) {
  // The reader checks shape, not content: empty key, hash and signature texts all pass, so whoever
  // uses the record must reject them. The five-element payload leaves the time unset.
  auto r = json::read_json_body<HeartbeatBody>(
      R"({"envelope": {"signer_pubkey_hex": "", "nonce": 0, "timestamp_ms": 0, "payload": ["", "", 0, 0, 0], "payload_hash_hex": "", "signature_hex": ""}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->envelope.payload.timestamp_ms.has_value());
}

TEST(SignedWorkResponse, GossipBytes) {
  const std::string ok =
      R"({"signer_pubkey_hex":"k","nonce":7,"timestamp_ms":1700000000000,"payload":{"request_id":"r1","peer_id":"p1","draft_tokens":["a","b"],"latency_ms":12,"created_at_ms":null},"payload_hash_hex":"h","signature_hex":"s"})";
  // The line feed after the value is white space and therefore allowed.
  auto r = read_signed_work_response(ok + "\n");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->payload.latency_ms, 12.0f);
  // The latency arrives as `12` and leaves as `12.0`, because it is held as a float. The rewritten
  // payload thus need not match the received bytes.
  EXPECT_EQ(json::write_json_compact(r->payload),
            R"({"request_id":"r1","peer_id":"p1","draft_tokens":["a","b"],"latency_ms":12.0,"created_at_ms":null})");
  auto err = [](std::string_view in) {
    auto x = read_signed_work_response(in);
    return x.ok() ? std::string("<ok>") : x.error().text();
  };
  // The envelope is 214 bytes and the space is column 215, so the second value starts at 216.
  EXPECT_EQ(err(ok + " {}"), "trailing characters at line 1 column 216");
  EXPECT_EQ(err(R"(["k", 1, 2, ["r", "p", [], 1.5], "h"])"),
            "invalid length 5, expected struct SignedEnvelope with 6 elements at line 1 column 37");
  // Three elements stop before the latency, which is required. The four-element payload in the
  // case above gets through, since only created_at_ms is left off.
  EXPECT_EQ(err(R"(["k", 1, 2, ["r", "p", []], "h", "s"])"),
            "invalid length 3, expected struct WorkResponse with 5 elements at line 1 column 26");
  EXPECT_EQ(err(R"(["k", 1, 2, null, "h", "s"])"),
            "invalid type: null, expected struct WorkResponse at line 1 column 16");
  EXPECT_EQ(err(R"(["k", 1, 2, ["r", "p", [], null], "h", "s"])"),
            "invalid type: null, expected f32 at line 1 column 31");
  // `1e39` is beyond the largest finite f32, about 3.4e38, and reads as infinity instead of
  // failing. JSON has no infinity, so it is written as null, which the case above shows is not
  // accepted as a latency. Such a record cannot be read back from its own text.
  auto inf = read_signed_work_response(R"(["k", 1, 2, ["r", "p", [], 1e39], "h", "s"])");
  ASSERT_TRUE(inf.ok());
  EXPECT_EQ(json::write_json_compact(inf->payload),
            R"({"request_id":"r","peer_id":"p","draft_tokens":[],"latency_ms":null,"created_at_ms":null})");
  // The value form makes the same choice as the text writer and does not fail.
  EXPECT_TRUE(json::to_json_value(inf->payload)->find("latency_ms")->is_null());
}

}  // namespace signed_envelope_test
}  // namespace kovra::wire
