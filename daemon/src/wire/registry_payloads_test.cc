/*
 * Pins the compact text of the registry payloads byte for byte, since that text is what gets
 * hashed. It then shows that differently written inputs lead to the same text, and fixes the read
 * errors with their positions. The last test covers the JSON value form, which orders keys and
 * limits numbers differently from the text writer.
 */
#include "wire/registry_payloads.h"

#include <gtest/gtest.h>

#include "wire/test_support.h"

namespace kovra::wire {
namespace registry_payloads_test {

using testing::body_error;
using testing::Case;

TEST(RegistryPayloads, CanonicalBytes) {
  NodeRegistration reg{"ab", "scout", std::nullopt, 123};
  // An empty optional is written as null, not dropped, and members follow the schema order.
  // Dropping or moving one would change the bytes and so the hash.
  EXPECT_EQ(json::write_json_compact(reg),
            R"({"node_pubkey":"ab","role":"scout","capacity":null,"timestamp_ms":123})");
  NodeHeartbeat hb{"ab", "scout", 3, 42, 3600, std::nullopt};
  EXPECT_EQ(json::write_json_compact(hb),
            R"({"node_pubkey":"ab","role":"scout","queue_depth":3,"node_latency_ms":42,"uptime_seconds":3600,"timestamp_ms":null})");
  NodeMetricReport report{"ab12", "scout", 3, 12, 3600, std::nullopt};
  EXPECT_EQ(json::write_json_compact(report),
            R"({"node_pubkey":"ab12","role":"scout","queue_depth":3,"node_latency_ms":12,"uptime_seconds":3600,"timestamp_ms":null})");
  // Quote, backslash, line feed and the control byte 0x1f are escaped, while the two-byte UTF-8
  // character passes through as it is. The time is 2^64, one more than 64 bits hold, and keeps all
  // its digits.
  NodeMetricReport odd{"\"\\\n\x1f\xC3\xA9", "r", 0, 0, 0, static_cast<u128>(1) << 64};
  EXPECT_EQ(json::write_json_compact(odd),
            "{\"node_pubkey\":\"\\\"\\\\\\n\\u001f\xC3\xA9\",\"role\":\"r\",\"queue_depth\":0,"
            "\"node_latency_ms\":0,\"uptime_seconds\":0,\"timestamp_ms\":18446744073709551616}");
}

TEST(RegistryPayloads, CanonicalBytesIgnoreTheReceivedText) {
  // One heartbeat in four spellings: without the time, with reordered and unknown members, as an
  // array of five, and as an array of six inside white space. All must give the same canonical
  // text, so the hash does not depend on the sender's layout.
  const char* forms[] = {
      R"({"node_pubkey":"ab","role":"scout","queue_depth":3,"node_latency_ms":42,"uptime_seconds":3600})",
      R"({"timestamp_ms": null, "uptime_seconds": 3600, "x": [1], "node_latency_ms": 42, "queue_depth": 3, "role": "scout", "node_pubkey": "ab"})",
      R"(["ab", "scout", 3, 42, 3600])",
      R"(  ["ab", "scout", 3, 42, 3600, null]  )",
  };
  for (const char* f : forms) {
    auto r = json::read_json_body<NodeHeartbeat>(f);
    ASSERT_TRUE(r.ok()) << f << ": " << r.error().text();
    EXPECT_EQ(json::write_json_compact(*r),
              R"({"node_pubkey":"ab","role":"scout","queue_depth":3,"node_latency_ms":42,"uptime_seconds":3600,"timestamp_ms":null})");
  }
  // The largest u64 and the first number beyond it both come back digit for digit, which a detour
  // through a double would not allow.
  auto big = json::read_json_body<NodeHeartbeat>(R"(["a", "r", 18446744073709551615, 0, 0, 18446744073709551616])");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(json::write_json_compact(*big),
            R"({"node_pubkey":"a","role":"r","queue_depth":18446744073709551615,"node_latency_ms":0,"uptime_seconds":0,"timestamp_ms":18446744073709551616})");
}

TEST(RegistryPayloads, ReadErrors) {
  // The capacity is optional but not defaulted, so an array must hold its slot: two elements fail
  // and three pass. Only the trailing timestamp_ms may be left off.
  const Case reg[] = {
      {R"({"node_pubkey": "ab"})", "missing field `role` at line 1 column 21"},
      {R"(["ab", "scout"])", "invalid length 2, expected struct NodeRegistration with 4 elements at line 1 column 15"},
      {R"(["ab", "scout", null])", "<ok>"},
      {R"({"node_pubkey": "ab", "role": "r", "capacity": null, "capacity": 1})",
       "duplicate field `capacity` at line 1 column 63"},
  };
  for (const Case& c : reg) EXPECT_EQ(body_error<NodeRegistration>(c.input), c.expected) << c.input;
  // Two out-of-range integers fail differently. `-1` is still an integer and gives an invalid
  // value, while 2^64 no longer fits a u64, is taken as floating point and gives an invalid type.
  const Case hb[] = {
      {R"({"node_pubkey": "ab", "role": "r", "node_latency_ms": 1})", "missing field `queue_depth` at line 1 column 56"},
      {R"(["ab", "scout", 3, 42])", "invalid length 4, expected struct NodeHeartbeat with 6 elements at line 1 column 22"},
      {R"(["ab", "scout", -1, 42, 1])", "[2]: invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"(["ab", "scout", 1.5, 42, 1])", "[2]: invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
      {R"(["ab", "scout", "3", 42, 1])", R"([2]: invalid type: string "3", expected u64 at line 1 column 19)"},
      {R"(["ab", "scout", 18446744073709551616, 42, 1])",
       "[2]: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 36"},
  };
  for (const Case& c : hb) EXPECT_EQ(body_error<NodeHeartbeat>(c.input), c.expected) << c.input;
  // Heartbeat and metric report share one template; its Kind argument alone selects the name shown
  // here.
  EXPECT_EQ(body_error<NodeMetricReport>(R"(["ab", "scout"])"),
            "invalid length 2, expected struct NodeMetricReport with 6 elements at line 1 column 15");
}

TEST(NodeSummary, ValueFormSortsAndFailsWide) {
  NodeSummary s{"k", "scout", 1, 2, 3, 4, true};
  auto v = json::to_json_value(s);
  ASSERT_TRUE(v.ok());
  // Keys are sorted here, unlike in the compact text of the record, so this form must not be used
  // for hashing.
  EXPECT_EQ(v->to_compact(),
            R"({"healthy":true,"last_report_ms":4,"node_latency_ms":2,"node_pubkey":"k","queue_depth":1,"role":"scout","uptime_seconds":3})");
  // The value form refuses 2^64, although the text writer accepts the same number for timestamp_ms
  // above.
  s.last_report_ms = static_cast<u128>(1) << 64;
  EXPECT_EQ(json::to_json_value(s).error().message(), "number out of range");
}

}  // namespace registry_payloads_test
}  // namespace kovra::wire
