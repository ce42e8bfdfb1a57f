#include "p2p/transport/webrtc_direct/datachannel/crc32c.h"

#include <cstring>

#include <usrsctp.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace kovra::p2p::webrtc_direct {

namespace {

constexpr std::size_t kChecksumOffset = 8;

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_instruction(const std::uint8_t* p, std::size_t n) {
  std::uint64_t crc = 0xffffffffu;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    crc = _mm_crc32_u64(crc, word);
  }
  auto crc32 = static_cast<std::uint32_t>(crc);
  for (; n > 0; ++p, --n) crc32 = _mm_crc32_u8(crc32, *p);
  return ~crc32;
}

bool has_crc32_instruction() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return has;
}
#endif

}  // namespace

std::uint32_t sctp_crc32c(ByteView data) {
#if defined(__x86_64__)
  // The instruction gives the plain CRC; the header holds its bytes
  // lowest first, which on a little-endian host is the value itself.
  if (has_crc32_instruction()) return crc32c_instruction(data.data(), data.size());
#endif
  // usrsctp's table-driven version, already in header order.
  return usrsctp_crc32c(const_cast<std::uint8_t*>(data.data()), data.size());
}

void stamp_sctp_checksum(std::span<std::uint8_t> packet) {
  if (packet.size() < kChecksumOffset + 4) return;
  std::memset(packet.data() + kChecksumOffset, 0, 4);
  const std::uint32_t crc = sctp_crc32c(ByteView(packet.data(), packet.size()));
  std::memcpy(packet.data() + kChecksumOffset, &crc, 4);
}

}  // namespace kovra::p2p::webrtc_direct
