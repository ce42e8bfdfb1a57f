/*
 * Checks the SCTP checksum against fixed vectors and against a slow bitwise computation, which
 * then also supplies the expected value for stamping a packet in place.
 */
#include "p2p/transport/webrtc_direct/datachannel/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace kovra::p2p::webrtc_direct {
namespace crc32c_test {

// Bit by bit, straight from the definition (reflected polynomial 0x82F63B78).
std::uint32_t reference_crc32c(ByteView data) {
  std::uint32_t crc = 0xffffffffu;
  for (std::uint8_t b : data) {
    crc ^= b;
    // The mask 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The check values of RFC 3720, appendix B.4.
TEST(SctpCrc32c, KnownVectors) {
  Bytes zeros(32, 0x00), ones(32, 0xff), up(32), down(32);
  std::iota(up.begin(), up.end(), std::uint8_t{0});
  for (std::size_t i = 0; i < 32; ++i) down[i] = static_cast<std::uint8_t>(31 - i);
  EXPECT_EQ(sctp_crc32c(zeros), 0x8a9136aau);
  EXPECT_EQ(sctp_crc32c(ones), 0x62a8ab43u);
  EXPECT_EQ(sctp_crc32c(up), 0x46dd794eu);
  EXPECT_EQ(sctp_crc32c(down), 0x113fdb5cu);
}

// Every length and alignment, so the word loop and the byte tail meet right.
TEST(SctpCrc32c, MatchesTheDefinitionAtEveryLengthAndOffset) {
  // The furthest view ends at 7 + 1280 = 1287, inside these 1300 bytes.
  Bytes data(1300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    // With eight-byte words, 7 runs the tail alone, 8 the word loop alone and 9 both.
    for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1199, 1200, 1280}) {
      ByteView v(data.data() + offset, n);
      EXPECT_EQ(sctp_crc32c(v), reference_crc32c(v)) << "offset " << offset << " length " << n;
    }
  }
}

TEST(SctpCrc32c, StampIgnoresWhateverTheFieldHeld) {
  Bytes packet(60);
  // Bytes 8 to 11 start as 8 to 11, so a stamp that failed to clear them first would give a
  // different checksum.
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
  Bytes zeroed = packet;
  std::memset(zeroed.data() + 8, 0, 4);
  const std::uint32_t want = reference_crc32c(zeroed);
  stamp_sctp_checksum(packet);
  std::uint32_t got;
  std::memcpy(&got, packet.data() + 8, 4);
  EXPECT_EQ(got, want);
  stamp_sctp_checksum(packet);  // stamping again changes nothing
  std::memcpy(&got, packet.data() + 8, 4);
  EXPECT_EQ(got, want);
  // One byte short of the field's end at 8 + 4 = 12, so stamping must return without writing.
  Bytes short_packet(11, 0xaa);
  stamp_sctp_checksum(short_packet);
  EXPECT_EQ(short_packet, Bytes(11, 0xaa));
}

}  // namespace crc32c_test
}  // namespace kovra::p2p::webrtc_direct
