// The private-mesh routes over loopback: groups named by the hash of a
// trimmed key, membership, the routing decision and body refusals.
#include <gtest/gtest.h>

#include <set>

#include "api/control_router_test_support.h"
#include "api/http/test_client.h"
#include "core/sha256.h"
#include "network/private_mesh.h"
#include "codec/json/record.h"
#include "codec/json/value_reader.h"

namespace kovra::api {
namespace private_mesh_routes_test {

using http::bhttp::status;
using http::bhttp::verb;
using http::testing::fetch;
using testing::parse_json;
using json::JsonValue;

// Drives the routes through a real HTTP port supplied by the base fixture. The tests compare exact
// group counts, so they depend on the registry being empty when each of them starts.
class PrivateMeshRoutes : public testing::ControlRouterTest {
 protected:
  PrivateMeshRoutes() : ControlRouterTest("private_mesh_reputation.json") {}

  // For requests that must be served: it checks for status 200 and a JSON content type, then
  // returns the raw body so callers can compare the exact text. EXPECT is used because gtest's
  // ASSERT cannot return from a function with a value. Requests that should be refused call fetch
  // directly.
  std::string post(const std::string& path, const std::string& body) {
    auto res = fetch(port(), verb::post, path, body);
    EXPECT_EQ(res.result(), status::ok) << path << " " << body << ": " << res.body();
    EXPECT_EQ(res[http::bhttp::field::content_type], "application/json");
    return res.body();
  }
  std::string route(const std::string& body) { return post("/private-mesh/route", body); }
  JsonValue groups() { return parse_json(fetch(port(), verb::get, "/private-mesh/groups").body()); }
};

// Follows one group through its whole life: created by its first member, joined by a second,
// listed, used for routing, emptied and created again. The steps share one registry, so each
// expected count builds on the steps before it and the order matters.
TEST_F(PrivateMeshRoutes, RegisterRouteDeregister) {
  EXPECT_EQ(fetch(port(), verb::get, "/private-mesh/groups").body(), R"({"group_count":0,"groups":[]})");
  EXPECT_EQ(post("/private-mesh/register", R"({"api_key":"team-key","node_pubkey_hex":"aa11","label":"lab"})"),
            R"({"group_count":1,"ok":true})");
  // Surrounding white space names the same group; the second label is not taken.
  EXPECT_EQ(post("/private-mesh/register", R"({"api_key":"  team-key\n","node_pubkey_hex":"bb22","label":"other"})"),
            R"({"group_count":1,"ok":true})");
  // Registering a member again changes nothing.
  EXPECT_EQ(post("/private-mesh/register", R"({"api_key":"team-key","node_pubkey_hex":"aa11"})"),
            R"({"group_count":1,"ok":true})");
  // A null label is accepted just as a missing one is. The key differs from the earlier one, so
  // the count goes from 1 to 2.
  EXPECT_EQ(post("/private-mesh/register", R"({"api_key":"","node_pubkey_hex":"cc33","label":null})"),
            R"({"group_count":2,"ok":true})");

  JsonValue listed = groups();
  EXPECT_EQ(listed.find("group_count")->as_u64(), 2u);
  // The hash is of the key without its surrounding white space, which is why both spellings
  // registered above land in this one group.
  const std::string team_hash = sha256_hex("team-key");
  // Groups are recognised by hash because the listing's order is not assumed. The flags make the
  // test fail if either group is absent, which the checks inside the loop would otherwise pass
  // over in silence.
  bool saw_team = false, saw_empty = false;
  for (const JsonValue& g : listed.find("groups")->as_array()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : g.as_object()) keys.push_back(k);
    // Compares names and order together, so a new, missing or moved field in a listed group fails
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"api_key_hash", "created_at_ms", "label", "node_pubkeys"}));
    // Rules out a creation time left at zero or given in seconds, which would be about a thousand
    // times smaller.
    EXPECT_GT(g.find("created_at_ms")->as_u64(), 1600000000000u);
    const std::string& hash = g.find("api_key_hash")->as_string();
    if (hash == team_hash) {
      saw_team = true;
      // The first registration's label stands, although the second gave "other" and the third gave
      // none.
      EXPECT_EQ(g.find("label")->as_string(), "lab");
      std::set<std::string> members;
      for (const JsonValue& m : g.find("node_pubkeys")->as_array()) members.insert(m.as_string());
      // Compared as sets, so the order in which members are listed is left open.
      EXPECT_EQ(members, (std::set<std::string>{"aa11", "bb22"}));
    } else if (hash == sha256_hex("")) {
      saw_empty = true;
      EXPECT_TRUE(g.find("label")->is_null());
    }
    // The key itself is never kept.
    EXPECT_EQ(g.to_compact().find("team-key"), std::string::npos);
  }
  EXPECT_TRUE(saw_team && saw_empty) << listed.to_compact();

  // Inside the group: the connected members, each once; exact texts only.
  JsonValue inside = parse_json(route(R"({"api_key":"team-key","connected_peers":["bb22","bb22","bb22","zz99","AA11"," aa11"]})"));
  // Of the six peers sent, the three "bb22" become one, "zz99" is no member, and "AA11" and "
  // aa11" differ from the member "aa11" by case and by a space. Unlike the key, a peer name is
  // neither trimmed nor folded.
  EXPECT_EQ(inside.to_compact(), R"({"ok":true,"route":{"decision":"private_nodes","nodes":["bb22"]}})");
  const std::string fallback = R"({"ok":true,"route":{"decision":"fallback_to_centralized"}})";
  // Four ways to have no usable node: no peer list, an empty one, a key without a group, and a
  // peer outside the group. They must give the same answer, so a caller cannot tell an unknown key
  // from a group with no connected member.
  for (const char* body : {R"({"api_key":"team-key"})", R"({"api_key":"team-key","connected_peers":[]})",
                           R"({"api_key":"no-such-key","connected_peers":["aa11"]})",
                           R"({"api_key":"team-key","connected_peers":["zz99"]})"}) {
    EXPECT_EQ(route(body), fallback) << body;
  }

  // Not a member: removed is still true; no such group: false.
  EXPECT_EQ(post("/private-mesh/deregister", R"({"api_key":"team-key","node_pubkey_hex":"zz99"})"),
            R"({"group_count":2,"ok":true,"removed":true})");
  EXPECT_EQ(post("/private-mesh/deregister", R"({"api_key":"no-such-key","node_pubkey_hex":"aa11"})"),
            R"({"group_count":2,"ok":true,"removed":false})");
  // The group outlives this removal because "bb22" is still in it, so the count stays at 2.
  EXPECT_EQ(post("/private-mesh/deregister", R"({"api_key":"team-key","node_pubkey_hex":"aa11"})"),
            R"({"group_count":2,"ok":true,"removed":true})");
  // The last member takes the group with it; a new registration starts afresh.
  EXPECT_EQ(post("/private-mesh/deregister", R"({"api_key":"team-key","node_pubkey_hex":"bb22"})"),
            R"({"group_count":1,"ok":true,"removed":true})");
  // The peer that was routable before now falls back, since its group is gone.
  EXPECT_EQ(route(R"({"api_key":"team-key","connected_peers":["bb22"]})"), fallback);
  EXPECT_EQ(post("/private-mesh/register", R"({"api_key":"team-key","node_pubkey_hex":"dd44"})"),
            R"({"group_count":2,"ok":true})");
  const JsonValue again = groups();
  for (const JsonValue& g : again.find("groups")->as_array()) {
    if (g.find("api_key_hash")->as_string() == team_hash) {
      // The label "lab" went with the old group, and the registration that made the new one gave
      // no label.
      EXPECT_TRUE(g.find("label")->is_null());
    }
  }
}

// Bodies the reader refuses never reach the registry.
TEST_F(PrivateMeshRoutes, RefusedBodiesLeaveTheRegistryAlone) {
  // One refused request with the status expected for it. Only the start of the message is kept, as
  // the parser's own detail follows it.
  struct Case {
    const char* path;
    std::string body;
    std::string content_type;
    status code;
    const char* starts;
  };
  // The rows cover the reader's stages in turn: a wrong content type gives 415, text that is not
  // JSON gives 400, and valid JSON with a missing or mistyped field gives 422. The last row shows
  // that connected_peers may be left out but may not be null, unlike a label.
  const Case cases[] = {
      {"/private-mesh/register", R"({"api_key":"k","node_pubkey_hex":"aa"})", "text/plain",
       status::unsupported_media_type, "Expected request with `Content-Type: application/json`"},
      {"/private-mesh/register", "{not json", "application/json", status::bad_request,
       "Failed to parse the request body as JSON: "},
      {"/private-mesh/register", R"({"api_key":"k"})", "application/json", status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: "},
      {"/private-mesh/register", R"({"api_key":7,"node_pubkey_hex":"aa"})", "application/json",
       status::unprocessable_entity, "Failed to deserialize the JSON body into the target type: "},
      {"/private-mesh/deregister", R"({"node_pubkey_hex":"aa"})", "application/json", status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: "},
      {"/private-mesh/route", R"({"api_key":"k","connected_peers":null})", "application/json",
       status::unprocessable_entity, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const Case& c : cases) {
    auto res = fetch(port(), verb::post, c.path, c.body, c.content_type);
    EXPECT_EQ(res.result(), c.code) << c.path << " " << c.body;
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(res.body().rfind(c.starts, 0), 0u) << res.body();
  }
  // Any register row that slipped through would have made a group, so zero shows that none of them
  // did.
  EXPECT_EQ(groups().find("group_count")->as_u64(), 0u);
  // The path exists but takes only POST, so a GET gets 405 and not 404.
  EXPECT_EQ(fetch(port(), verb::get, "/private-mesh/route").result(), status::method_not_allowed);
}

// Every text the registry keeps is bounded, in the body's own refusal:
// members (and connected peers, which are matched against them) at 128
// bytes, labels at 256; the key, which is only hashed, at the default.
TEST_F(PrivateMeshRoutes, TextsOverTheirBoundsAreRefusedAndNotKept) {
  // Each text is exactly as long as its bound allows; the refused rows add a single character to
  // it.
  const std::string member(128, 'm'), label(256, 'l'), key(json::kDefaultCallerTextBytes, 'k');
  struct Case {
    const char* path;
    std::string body;
    const char* refusal;  // after the 422 prefix; "" for a request served
  };
  // The first row has all three texts at their bounds and is served, which shows the bounds are
  // inclusive. In the others the column is that of the too-long text's closing quote: in the
  // second row 34 characters lead up to the text, its 129 bytes end at column 163, and the quote
  // is at 164.
  const Case cases[] = {
      {"/private-mesh/register", R"({"api_key":")" + key + R"(","node_pubkey_hex":")" + member + R"(","label":")" + label + R"("})", ""},
      {"/private-mesh/register", R"({"api_key":"k","node_pubkey_hex":")" + member + R"(m"})",
       "node_pubkey_hex: invalid length 129, expected a string of at most 128 bytes at line 1 column 164"},
      {"/private-mesh/register", R"({"api_key":"k","node_pubkey_hex":"m","label":")" + label + R"(l"})",
       "label: invalid length 257, expected a string of at most 256 bytes at line 1 column 304"},
      {"/private-mesh/register", R"({"api_key":")" + key + R"(k","node_pubkey_hex":"m"})",
       "api_key: invalid length 1025, expected a string of at most 1024 bytes at line 1 column 1038"},
      {"/private-mesh/deregister", R"({"api_key":"k","node_pubkey_hex":")" + member + R"(m"})",
       "node_pubkey_hex: invalid length 129, expected a string of at most 128 bytes at line 1 column 164"},
      {"/private-mesh/route", R"({"api_key":"k","connected_peers":["a",")" + member + R"(m"]})",
       "connected_peers[1]: invalid length 129, expected a string of at most 128 bytes at line 1 column 169"},
  };
  for (const Case& c : cases) {
    auto res = fetch(port(), verb::post, c.path, c.body);
    if (*c.refusal == '\0') {
      EXPECT_EQ(res.result(), status::ok) << res.body();
      continue;
    }
    EXPECT_EQ(res.result(), status::unprocessable_entity) << c.path;
    // The whole message is compared, so the field's path, such as connected_peers[1] with its
    // zero-based index, is fixed too.
    EXPECT_EQ(res.body(), std::string("Failed to deserialize the JSON body into the target type: ") + c.refusal);
  }
  JsonValue listed = groups();
  // Only the first row may leave a group behind. ASSERT stops the test here if the count is wrong,
  // before at(0) is reached.
  ASSERT_EQ(listed.find("group_count")->as_u64(), 1u);
  const JsonValue& group = listed.find("groups")->as_array().at(0);
  EXPECT_EQ(group.find("label")->as_string(), label);
  ASSERT_EQ(group.find("node_pubkeys")->as_array().size(), 1u);
  // The stored member has its full 128 bytes, so a text at the bound is kept whole and not cut.
  EXPECT_EQ(group.find("node_pubkeys")->as_array()[0].as_string(), member);
}

// The counts are bounded too: a flood of keys keeps the newest groups, a
// flood of members the newest members, and every answer stays 200.
TEST_F(PrivateMeshRoutes, FloodsOfGroupsAndMembersStayWithinTheCounts) {
  // Default limits, so the test follows a change to them as long as the router's registry is built
  // with the same defaults.
  const network::PrivateMeshRegistry::Limits limits;
  // Three keys more than the registry holds, so at least the three oldest groups have to go. Each
  // call to post also checks that the request was served.
  for (size_t i = 0; i < limits.max_groups + 3; ++i) {
    post("/private-mesh/register", R"({"api_key":"key-)" + std::to_string(i) + R"(","node_pubkey_hex":"m"})");
  }
  // The first of these makes one more group and so pushes out another old one; the rest join it
  // and overrun the member limit by three.
  for (size_t i = 0; i < limits.max_members + 3; ++i) {
    post("/private-mesh/register", R"({"api_key":"crowd","node_pubkey_hex":"m-)" + std::to_string(i) + R"("})");
  }
  JsonValue listed = groups();
  // Equality and not merely an upper bound: the registry stays full and does not clear itself when
  // it overflows.
  EXPECT_EQ(listed.find("group_count")->as_u64(), limits.max_groups);
  bool saw_crowd = false;
  for (const JsonValue& g : listed.find("groups")->as_array()) {
    EXPECT_NE(g.find("api_key_hash")->as_string(), sha256_hex("key-0"));  // the oldest made room
    if (g.find("api_key_hash")->as_string() != sha256_hex("crowd")) continue;
    saw_crowd = true;
    EXPECT_EQ(g.find("node_pubkeys")->as_array().size(), limits.max_members);
  }
  // Without this flag the member check above could be skipped unnoticed if the newest group had
  // been the one pushed out.
  EXPECT_TRUE(saw_crowd);
}

}  // namespace private_mesh_routes_test
}  // namespace kovra::api
