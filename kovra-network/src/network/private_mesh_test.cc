/*
 * Checks the private-mesh registry through its public calls: how API keys become group keys, what
 * a repeated registration changes, when a group disappears, and which entry a full registry drops.
 * Each registry test builds its own registry, so no state passes between tests. Most of them use
 * short plain strings as group keys, since the registry does not look at their form.
 */
#include "network/private_mesh.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kovra::network {
namespace private_mesh_test {

using Nodes = std::vector<std::string>;

// Routes come back in hash order, so tests sort before comparing. A missing route is recorded as a
// failure and becomes an empty list, which lets the test go on without an exception.
Nodes sorted(std::optional<Nodes> n) {
  EXPECT_TRUE(n.has_value());
  Nodes v = n.value_or(Nodes{});
  std::sort(v.begin(), v.end());
  return v;
}

TEST(PrivateMeshTest, GroupKeyIsSha256OfTrimmedKey) {
  // printf 'secret' | sha256sum
  const std::string expected = "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";
  EXPECT_EQ(private_mesh_group_key("secret"), expected);
  EXPECT_EQ(private_mesh_group_key("  secret\t\r\n"), expected);
  // Whitespace outside ASCII is trimmed too: U+3000 in front and U+00A0 behind, both in UTF-8.
  EXPECT_EQ(private_mesh_group_key("\xe3\x80\x80secret\xc2\xa0"), expected);
  EXPECT_NE(private_mesh_group_key("sec ret"), expected);
}

TEST(PrivateMeshTest, RegisterKeepsFirstLabelAndMembersOnce) {
  PrivateMeshRegistry reg;
  reg.register_node("k", "A", std::nullopt, 5);
  // The group was created without a label, and a later registration does not fill the gap.
  reg.register_node("k", "A", "late", 9);
  reg.register_node("k", "B", "later", 9);
  ASSERT_EQ(reg.group_count(), 1u);
  const PrivateMeshGroup& g = *reg.groups()[0];
  EXPECT_EQ(g.api_key_hash, "k");
  EXPECT_EQ(g.node_pubkeys.size(), 2u);
  EXPECT_FALSE(g.label.has_value());
  EXPECT_EQ(g.created_at_ms, u128{5});

  reg.register_node("k2", "A", "first", 1);
  reg.register_node("k2", "C", "second", 2);
  // The map's order is unspecified, so the group is looked up by its key and not by position.
  for (const auto* group : reg.groups()) {
    if (group->api_key_hash == "k2") {
      EXPECT_EQ(group->label, "first");
    }
  }
}

TEST(PrivateMeshTest, DeregisterAndRoute) {
  PrivateMeshRegistry reg;
  for (std::string n : {"A", "B", "C"}) reg.register_node("k", n, std::nullopt, 1);
  EXPECT_EQ(sorted(reg.route("k", {"A", "B", "X"})), (Nodes{"A", "B"}));
  EXPECT_FALSE(reg.route("k", {}).has_value());
  // The lower-case "a" does not match member "A".
  EXPECT_FALSE(reg.route("k", {"X", "a"}).has_value());
  EXPECT_FALSE(reg.route("nokey", {"A"}).has_value());

  EXPECT_TRUE(reg.deregister("k", "X"));  // not a member: group unchanged
  EXPECT_EQ(reg.groups()[0]->node_pubkeys.size(), 3u);
  EXPECT_FALSE(reg.deregister("nokey", "A"));
  EXPECT_TRUE(reg.deregister("k", "A"));
  EXPECT_TRUE(reg.deregister("k", "B"));
  // The last member leaves, and the group goes with it.
  EXPECT_TRUE(reg.deregister("k", "C"));
  EXPECT_EQ(reg.group_count(), 0u);
  EXPECT_FALSE(reg.route("k", {"C"}).has_value());

  // A new group under the same key starts afresh.
  reg.register_node("k", "D", "new", 42);
  EXPECT_EQ(reg.groups()[0]->label, "new");
  EXPECT_EQ(reg.groups()[0]->created_at_ms, u128{42});
}

TEST(PrivateMeshTest, NodeKeysAreExactText) {
  PrivateMeshRegistry reg;
  reg.register_node("k", "abcd", std::nullopt, 1);
  reg.register_node("k", "ABCD", std::nullopt, 1);
  EXPECT_EQ(reg.groups()[0]->node_pubkeys.size(), 2u);
}

TEST(PrivateMeshTest, BoundsEvictLeastRecentlyUpdated) {
  PrivateMeshRegistry reg({.max_groups = 2, .max_members = 2});
  reg.register_node("g1", "A", std::nullopt, 1);
  reg.register_node("g2", "A", std::nullopt, 1);
  reg.register_node("g1", "B", std::nullopt, 1);  // g1 now the fresher group
  reg.register_node("g3", "A", std::nullopt, 1);  // evicts g2
  EXPECT_EQ(reg.group_count(), 2u);
  EXPECT_FALSE(reg.route("g2", {"A"}).has_value());
  EXPECT_TRUE(reg.route("g1", {"A"}).has_value());

  reg.register_node("g1", "A", std::nullopt, 1);  // refreshes A; B is now oldest
  // A joined at stamp 1 and B at 3; the call above moved A to 5, so C, at 6, pushes out B.
  reg.register_node("g1", "C", std::nullopt, 1);
  EXPECT_EQ(sorted(reg.route("g1", {"A", "B", "C"})), (Nodes{"A", "C"}));
}

}  // namespace private_mesh_test
}  // namespace kovra::network
