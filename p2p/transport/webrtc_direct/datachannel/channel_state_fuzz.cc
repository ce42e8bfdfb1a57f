// Arbitrary data-channel messages into one framed stream, mixed with the
// local calls an owner makes; the DCEP parser takes the same bytes. Each
// input byte below 8 is an owner call, the next bytes up to a length
// given by the byte after it form one message.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "p2p/transport/webrtc_direct/datachannel/channel_state.h"
#include "p2p/transport/webrtc_direct/datachannel/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra::p2p;
  using namespace kovra::p2p::webrtc_direct;
  const ByteView in(data, size);
  (void)parse_dcep(in);
  ChannelState state(4096);
  std::uint8_t out[512];
  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t op = in[pos++];
    switch (op) {
      case 0: state.close_write(); break;
      case 1: state.stop_reading(); break;
      case 2: state.reset(); break;
      case 3: state.channel_closed(); break;
      case 4: (void)state.read(out); break;
      case 5: {
        // frame_data needs at least one byte; the op byte itself will do.
        const std::size_t n = std::max<std::size_t>(1, std::min<std::size_t>(size - pos, 32));
        (void)state.frame_data(in.subspan(pos - 1, std::min(n, size - pos + 1)));
        break;
      }
      case 6:
        while (state.has_control()) state.pop_control();
        break;
      default: {
        if (pos >= size) break;
        const std::size_t want = in[pos] * 8u;
        ++pos;
        const std::size_t len = std::min(want, size - pos);
        (void)state.receive(in.subspan(pos, len));
        pos += len;
        break;
      }
    }
    // What the stream promises whatever came in.
    if (state.is_reset() && state.unread() != 0) __builtin_trap();
    if (state.read_finished() && state.unread() != 0) __builtin_trap();
  }
  return 0;
}
