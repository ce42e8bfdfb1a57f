// The kernel's own tcp_info (with the acknowledged byte count) and the C
// library's older copy of it cannot share a translation unit, so this one
// includes only the kernel's.
#include "runtime/socket_progress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace kovra::runtime {

std::optional<SocketProgress> socket_progress(int fd) {
  struct tcp_info info {};
  socklen_t len = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // Older kernels fill less; without the acknowledged count nothing can be told.
  if (len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return std::nullopt;
  SocketProgress p;
  p.bytes_acked = info.tcpi_bytes_acked;
  p.bytes_waiting = info.tcpi_unacked > 0 || info.tcpi_notsent_bytes > 0;
  return p;
}

std::uint64_t StallWatch::observe(const SocketProgress& progress, std::uint64_t now_ms) {
  if (!progress.bytes_waiting || progress.bytes_acked != acked_ || !stalled_) {
    acked_ = progress.bytes_acked;
    since_ms_ = now_ms;
    stalled_ = progress.bytes_waiting;
    return 0;
  }
  return now_ms - since_ms_;
}

}  // namespace kovra::runtime
