/*
 * Reads the private-mesh bodies from literal JSON and pins both the values and the error texts.
 * body_message compares the message alone, while body_error also compares the member path and the
 * position. Together the cases fix which members may be left out in the object form and which in
 * the array form.
 */
#include "wire/private_mesh_requests.h"

#include <gtest/gtest.h>

#include "wire/test_support.h"

namespace kovra::wire {
namespace private_mesh_requests_test {

using testing::body_error;
using testing::body_message;

TEST(PrivateMeshRequests, Register) {
  // The two bodies differ in key order, in an unknown nested member and in a missing against a
  // null label, yet must give equal records.
  auto a = json::read_json_body<PrivateMeshRegisterRequest>(R"({"node_pubkey_hex": "n", "api_key": "k"})");
  auto b = json::read_json_body<PrivateMeshRegisterRequest>(
      R"({"api_key": "k", "x": [{"y": 1}], "node_pubkey_hex": "n", "label": null})");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  // Both required members are missing here. The one that comes first in the schema is reported.
  EXPECT_EQ(body_message<PrivateMeshRegisterRequest>("{}"), "missing field `api_key`");
  EXPECT_EQ(body_message<PrivateMeshRegisterRequest>(R"({"api_key": "k"})"), "missing field `node_pubkey_hex`");
  EXPECT_EQ(body_message<PrivateMeshRegisterRequest>(R"({"api_key": "k", "api_key": "k"})"),
            "duplicate field `api_key`");
  // Column 10 is the closing bracket: the length is judged when the array ends before the label's
  // slot.
  EXPECT_EQ(body_error<PrivateMeshRegisterRequest>(R"(["k", "n"])"),
            "invalid length 2, expected struct PrivateMeshRegisterRequest with 3 elements at line 1 column 10");
  EXPECT_EQ(body_error<PrivateMeshRegisterRequest>(R"(["k", "n", null])"), "<ok>");
  EXPECT_EQ(body_error<PrivateMeshDeregisterRequest>(R"(["k", "n"])"), "<ok>");
  EXPECT_EQ(body_message<PrivateMeshDeregisterRequest>(R"(["k"])"),
            "invalid length 1, expected struct PrivateMeshDeregisterRequest with 2 elements");
  // The wrong type is reported, not the missing node_pubkey_hex, because missing members are
  // looked for only once the object ends.
  EXPECT_EQ(body_message<PrivateMeshDeregisterRequest>(R"({"api_key": 1})"),
            "invalid type: integer `1`, expected a string");
}

TEST(PrivateMeshRequests, Route) {
  for (const char* in : {R"({"api_key": "k"})", R"(["k"])"}) {
    auto r = json::read_json_body<PrivateMeshRouteRequest>(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_TRUE(r->connected_peers.empty());
  }
  auto dup = json::read_json_body<PrivateMeshRouteRequest>(R"({"api_key": "k", "connected_peers": ["a", "a"]})");
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup->connected_peers.size(), 2u);
  // Default presence covers absence only. Column 40 is the last letter of `null`, and the prefix
  // names the member.
  EXPECT_EQ(body_error<PrivateMeshRouteRequest>(R"({"api_key": "k", "connected_peers": null})"),
            "connected_peers: invalid type: null, expected a sequence at line 1 column 40");
  EXPECT_EQ(body_error<PrivateMeshRouteRequest>(R"({"api_key": "k", "connected_peers": ["a", 2]})"),
            "connected_peers[1]: invalid type: integer `2`, expected a string at line 1 column 43");
  // The expected count of 2 includes the defaulted list, although one element would be enough.
  EXPECT_EQ(body_message<PrivateMeshRouteRequest>("[]"),
            "invalid length 0, expected struct PrivateMeshRouteRequest with 2 elements");
}

}  // namespace private_mesh_requests_test
}  // namespace kovra::wire
