#pragma once

#include <cstdint>
#include <optional>

namespace kovra::runtime {

// What a TCP socket's peer has taken of what was sent to it: bytes it
// acknowledged so far, and whether sent bytes still wait for it (unsent
// or unacknowledged). A peer that stops reading lets its receive window
// close, so its acknowledgements stop while bytes wait.
struct SocketProgress {
  std::uint64_t bytes_acked = 0;
  bool bytes_waiting = false;
};

// The progress of the connected TCP socket `fd`; none when the system does
// not tell (not a TCP socket, closed).
std::optional<SocketProgress> socket_progress(int fd);

// Watches a socket for a peer that takes nothing: fed the progress at
// intervals, it reports how long bytes have waited with no acknowledgement.
class StallWatch {
 public:
  // `now_ms` any monotonic clock in milliseconds. Returns the time bytes
  // have waited without the peer taking any, 0 while it takes them or none
  // wait.
  std::uint64_t observe(const SocketProgress& progress, std::uint64_t now_ms);

 private:
  std::uint64_t acked_ = 0;
  std::uint64_t since_ms_ = 0;  // last progress, or when bytes began to wait
  bool stalled_ = false;
};

}  // namespace kovra::runtime
