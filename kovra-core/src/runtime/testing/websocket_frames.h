#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra::runtime::testing {

// The head of a masked client WebSocket text frame that announces `length`
// payload bytes, followed by `sent` of them (the mask is zero, so they go
// as is): written raw after a handshake, it lets a test stop mid-frame.
inline std::string client_frame(std::uint64_t length, std::size_t sent) {
  // The shortest length form, as the protocol requires; the mask bit set.
  std::string frame = "\x81";
  int length_bytes = 0;
  if (length < 126) {
    frame.push_back(static_cast<char>(0x80 | length));
  } else if (length < 65536) {
    frame.push_back('\xfe');
    length_bytes = 2;
  } else {
    frame.push_back('\xff');
    length_bytes = 8;
  }
  for (int shift = 8 * (length_bytes - 1); shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  frame.append(4, '\0');
  frame.append(sent, 'a');
  return frame;
}

}  // namespace kovra::runtime::testing
