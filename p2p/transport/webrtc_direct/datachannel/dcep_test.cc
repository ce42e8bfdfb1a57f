/*
 * Checks the DCEP encoder against fixed bytes, then the parser against the encoder and against
 * broken input.
 */
#include "p2p/transport/webrtc_direct/datachannel/dcep.h"

#include <gtest/gtest.h>

namespace kovra::p2p::webrtc_direct {
namespace dcep_test {

TEST(Dcep, OpenOfAnUnlabelledReliableChannelIsTwelveBytes) {
  // What createDataChannel("") puts on the wire (RFC 8832 section 5.1).
  EXPECT_EQ(encode_dcep_open({}), (Bytes{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode_dcep_ack(), (Bytes{0x02}));
}

TEST(Dcep, RoundTripsLabelProtocolAndParameters) {
  DcepOpen open;
  open.type = ChannelType::kPartialReliableTimedUnordered;
  // 256 is 0x0100 and the reliability below has four different bytes, so a put and get helper that
  // disagree on byte order would change the values.
  open.priority = 256;
  open.reliability = 0x01020304;
  open.label = "label";
  open.protocol = "/proto";
  auto parsed = parse_dcep(encode_dcep_open(open));
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed->is_ack);
  EXPECT_EQ(parsed->open.type, open.type);
  EXPECT_EQ(parsed->open.priority, 256);
  EXPECT_EQ(parsed->open.reliability, 0x01020304u);
  EXPECT_EQ(parsed->open.label, "label");
  EXPECT_EQ(parsed->open.protocol, "/proto");
  auto ack = parse_dcep(encode_dcep_ack());
  ASSERT_TRUE(ack.ok());
  EXPECT_TRUE(ack->is_ack);
}

TEST(Dcep, RefusesBrokenMessages) {
  Bytes long_label = encode_dcep_open({ChannelType::kReliable, 0, 0, "abc", ""});
  long_label.pop_back();  // label length says 3, two bytes left
  // One input for each error of parse_dcep, in the order it checks them: empty, unknown type,
  // shorter than the 12-byte header, lengths past the end.
  const std::vector<Bytes> cases = {
      {},
      {0x04},
      {0x03, 0x00, 0, 0},
      long_label,
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_dcep(c).ok()) << c.size();
}

}  // namespace dcep_test
}  // namespace kovra::p2p::webrtc_direct
