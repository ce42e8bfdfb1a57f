/*
 * Turns a Header into its wire bytes and back; encode and decode must agree on field order and
 * offsets.
 */
#include "p2p/yamux/frame.h"

#include "p2p/core/big_endian.h"

namespace kovra::p2p::yamux {
namespace {

}  // namespace

void Header::encode(Bytes& out) const {
  out.push_back(version);
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(flags >> 8));
  out.push_back(static_cast<std::uint8_t>(flags));
  append_be32(out, stream_id);
  append_be32(out, length);
}

Header Header::decode(ByteView in) {
  Header h;
  h.version = in[0];
  // The byte is not checked here; Session::on_frame refuses a value outside FrameType.
  h.type = static_cast<FrameType>(in[1]);
  h.flags = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = read_be32(in.data() + 4);
  h.length = read_be32(in.data() + 8);
  return h;
}

}  // namespace kovra::p2p::yamux
