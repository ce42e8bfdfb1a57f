/*
 * Exercises the node-control records from both sides: request bodies are read from JSON text and
 * checked for values or error wording, and answered records are turned into text. Output is
 * compared in two forms, directly written and through a dynamic value, because key order and float
 * digits differ between them.
 */
#include "wire/node_control.h"

#include <gtest/gtest.h>

#include "wire/test_support.h"

namespace kovra::wire {
namespace node_control_test {

using testing::body_error;
using testing::body_message;

TEST(ScoutPenaltyUpdate, Reads) {
  auto r = json::read_json_body<ScoutPenaltyUpdate>(R"({"peer_id": "p", "accepted": true, "probability_bound": 1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->probability_bound, 1.0);
  EXPECT_FALSE(r->latency_ms || r->reason);
  // probability_bound has a default in the struct, yet leaving it out of the body is an error.
  EXPECT_EQ(body_message<ScoutPenaltyUpdate>(R"({"peer_id": "p", "accepted": true})"),
            "missing field `probability_bound`");
  // body_error gives "<ok>" when the body reads; four elements suffice because only the fifth,
  // reason, is defaulted.
  EXPECT_EQ(body_error<ScoutPenaltyUpdate>(R"(["p", true, 0.5, null])"), "<ok>");
  EXPECT_EQ(body_error<ScoutPenaltyUpdate>(R"(["p", true, 0.5])"),
            "invalid length 3, expected struct ScoutPenaltyUpdate with 5 elements at line 1 column 16");
  // Four elements are enough, so the failure comes from -1 not fitting the unsigned latency_ms.
  EXPECT_EQ(body_message<ScoutPenaltyUpdate>(R"(["p", true, 0.5, -1])"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(body_message<ScoutPenaltyUpdate>(R"(["p", true, "x", 1])"),
            R"(invalid type: string "x", expected f64)");
}

TEST(SmallBodies, AdminToggleAndPow) {
  // Three ways to send no key: absent in an object, absent in an array, and null.
  for (const char* in : {"{}", "[]", R"({"key": null})"}) {
    auto r = json::read_json_body<AdminApiKeyRequest>(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_FALSE(r->key) << in;
  }
  EXPECT_EQ(json::read_json_body<AdminApiKeyRequest>(R"({"key": "  "})")->key, "  ");
  // The one field takes "k", and the surplus element is reported where it starts, at column 7.
  EXPECT_EQ(body_error<AdminApiKeyRequest>(R"(["k", 1])"), "trailing characters at line 1 column 7");
  EXPECT_EQ(body_message<AdminApiKeyRequest>("5"), "invalid type: integer `5`, expected struct AdminApiKeyRequest");

  // Neither the text "true" nor the number 1 is converted to a boolean.
  EXPECT_EQ(body_message<ParticipationToggle>(R"({"enabled": "true"})"),
            R"(invalid type: string "true", expected a boolean)");
  EXPECT_EQ(body_message<ParticipationToggle>(R"({"enabled": 1})"),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(body_message<ParticipationToggle>("{}"), "missing field `enabled`");

  // 2^64 - 1 must arrive exactly; passing through a double would round it to 2^64.
  auto pow = json::read_json_body<PowVerifyRequest>(R"({"peer_id": "p", "nonce": 18446744073709551615, "hash_hex": ""})");
  ASSERT_TRUE(pow.ok());
  EXPECT_EQ(pow->nonce, UINT64_MAX);
  EXPECT_EQ(body_message<PowVerifyRequest>(R"({"peer_id": "p", "nonce": 1.5, "hash_hex": ""})"),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(body_message<PowVerifyRequest>(R"(["p", 1])"),
            "invalid length 2, expected struct PowVerifyRequest with 3 elements");
}

TEST(ScoutPeerStats, DirectAndValueForms) {
  ScoutPeerStats s{"p", -3, 1, 2, false, 0.55f, 40, std::nullopt};
  // Keys follow the schema order here and are sorted in the value form below. The same 0.55f
  // prints its short float digits first and its longer double digits second.
  EXPECT_EQ(json::write_json_compact(s),
            R"({"peer_id":"p","score":-3,"failures":1,"accepted":2,"blackholed":false,"success_rate":0.55,"p95_latency_ms":40,"last_reason":null})");
  EXPECT_EQ(json::to_json_value(s)->to_compact(),
            R"({"accepted":2,"blackholed":false,"failures":1,"last_reason":null,"p95_latency_ms":40,"peer_id":"p","score":-3,"success_rate":0.550000011920929})");
  // A whole float keeps its ".0", so it still reads as a floating-point number.
  s.success_rate = 1;
  EXPECT_NE(json::write_json_compact(s).find("\"success_rate\":1.0"), std::string::npos);
}

TEST(ResourcePolicyAndPeers, ValueForms) {
  // 0.5 and 1.0 are exact in binary and look the same after widening; 0.85 is not and shows the
  // extra digits.
  ResourcePolicy p{0.5f, 1.0f, true, 0.85f};
  EXPECT_EQ(json::to_json_value(p)->to_compact(),
            R"({"idle_only_mode":true,"load_threshold_cutoff":0.8500000238418579,"max_cpu_usage":0.5,"max_gpu_usage":1.0})");
  ConnectedPeer c{"peer", 1, 2, {}, true, 0};
  EXPECT_EQ(json::to_json_value(c)->to_compact(),
            R"({"addrs":[],"connected_at":1,"handshake_failures":0,"last_seen_at":2,"peer_id":"peer","verified":true})");
  // 2^64 is the first value beyond 64 bits. Only this member changes from the record that
  // converted above, so it alone causes the error.
  c.last_seen_at = static_cast<u128>(1) << 64;
  EXPECT_EQ(json::to_json_value(c).error().message(), "number out of range");
}

}  // namespace node_control_test
}  // namespace kovra::wire
