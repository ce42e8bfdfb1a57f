/*
 * Pins the exact bytes written for an announcement, the two input shapes accepted, and the error
 * text for each kind of bad input. Reader failures pass through error_of, so a case that wrongly
 * succeeds shows up as "(ok)" in the comparison.
 */
#include "network/layer_announcement.h"

#include <gtest/gtest.h>

namespace kovra::network {
namespace layer_announcement_test {

std::string error_of(std::string_view text) {
  auto r = read_layer_announcement(text);
  return r.ok() ? "(ok)" : r.error().message;
}

TEST(LayerAnnouncementTest, WriterForm) {
  LayerHostAnnouncement a{"m", 0, 11, "P", 5, 65};
  EXPECT_EQ(write_layer_announcement(a),
            R"({"model_id":"m","layer_start":0,"layer_end":11,"peer_id":"P","announced_at_ms":5,"expires_at_ms":65})");
  // The largest u128 must survive the round trip; passing through 64 bits or a double would change
  // it.
  a.expires_at_ms = ~u128{0};
  auto back = read_layer_announcement(write_layer_announcement(a));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), a);
}

TEST(LayerAnnouncementTest, ReaderForms) {
  const LayerHostAnnouncement expected{"m", 1, 1, "p", 0, 1};
  auto obj = read_layer_announcement(
      R"({"model_id":"m","layer_start":1,"layer_end":1,"peer_id":"p","announced_at_ms":0,"expires_at_ms":1,"extra":[1,2]})");
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(obj.value(), expected);
  // The trailing space is deliberate: white space may follow the value, while the " x" case below
  // must fail.
  auto arr = read_layer_announcement(R"(["m",1,1,"p",0,1] )");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr.value(), expected);

  // Each input isolates one failure. The repeated `layer_end` is reported although later fields
  // are absent too, so duplicates are caught while reading. 4294967296 is one past the u32
  // maximum, and the 39-digit number one past that of u128.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"model_id":"m","layer_start":1,"layer_end":1,"announced_at_ms":0,"expires_at_ms":1})",
       "missing field `peer_id`"},
      {R"({"model_id":"m","layer_start":1,"layer_end":1,"layer_end":1})", "duplicate field `layer_end`"},
      {R"(["m",1,1])", "invalid length 3, expected struct LayerHostAnnouncement with 6 elements"},
      {R"(["m",1,1,"p",0,1,7])", "trailing characters"},
      {R"(["m",4294967296,1,"p",0,1])", "invalid value: integer `4294967296`, expected u32"},
      {R"(["m",-1,1,"p",0,1])", "invalid value: integer `-1`, expected u32"},
      {R"(["m",1,1,"p",-5,1])", "number out of range"},
      {R"(["m",1,1,"p",0,340282366920938463463374607431768211456])", "number out of range"},
      {R"("text")", R"(invalid type: string "text", expected struct LayerHostAnnouncement)"},
      {R"(["m",1,1,"p",0,1] x)", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

}  // namespace layer_announcement_test
}  // namespace kovra::network
