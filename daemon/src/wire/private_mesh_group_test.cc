/*
 * Pins how a private-mesh group converts to a JSON value: an absent label becomes null, public
 * keys keep their number, and one time that does not fit fails a whole list.
 */
#include "wire/private_mesh_group.h"

#include <gtest/gtest.h>

namespace kovra::wire {
namespace private_mesh_group_test {

TEST(PrivateMeshGroup, ValueForm) {
  network::PrivateMeshGroup g{"ab", {}, std::nullopt, 7};
  EXPECT_EQ(json::to_json_value(g)->to_compact(),
            R"({"api_key_hash":"ab","created_at_ms":7,"label":null,"node_pubkeys":[]})");
  g.node_pubkeys = {"k1", "k2"};
  g.label = "lab";
  auto v = json::to_json_value(g);
  ASSERT_TRUE(v.ok());
  const auto& members = v->find("node_pubkeys")->as_array();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_NE(members[0], members[1]);
  EXPECT_EQ(v->find("label")->as_string(), "lab");

  std::vector<network::PrivateMeshGroup> list{g, g};
  // 2^64 is the smallest time that does not fit. The first element stays valid, so the error can
  // come only from the second.
  list[1].created_at_ms = static_cast<u128>(1) << 64;
  auto lv = json::to_json_value(list);
  ASSERT_FALSE(lv.ok());
  EXPECT_EQ(lv.error().message(), "number out of range");
}

}  // namespace private_mesh_group_test
}  // namespace kovra::wire
