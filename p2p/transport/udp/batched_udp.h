#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <span>

#include "p2p/core/bytes.h"

namespace kovra::p2p {

namespace asio = boost::asio;

// The send and receive paths of one non-blocking UDP socket with the
// kernel's offloads, for transports that move many datagrams of one size
// (QUIC, DTLS records of SCTP packets). send() queues; a run of
// equal-sized datagrams to one peer (the last may be shorter) leaves in
// one system call at flush() (UDP_SEGMENT). receive() may hand over a run
// of datagrams one sender coalesced (UDP_GRO). Kernels without the
// offloads get one datagram a call, with nothing else changed. The socket
// stays its owner's, who must call flush() before waiting for more work.
class BatchedUdp {
 public:
  // Turns receive offload on where the kernel has it and sizes the
  // socket's buffers.
  explicit BatchedUdp(asio::ip::udp::socket& socket, int buffer_bytes = 8 << 20);

  // Queues one datagram; a datagram the batch cannot take sends the batch
  // first. Send errors drop datagrams, as the network may: the protocols
  // above resend.
  void send(ByteView datagram, const asio::ip::udp::endpoint& to);
  void flush();

  // Reads what is waiting: one datagram, or with receive offload a run of
  // them, all `segment` bytes long but the last. segment is 0 for a read
  // that must be dropped (truncated). ec is set when nothing was read
  // (would_block when nothing is waiting).
  std::size_t receive(std::span<std::uint8_t> buf, asio::ip::udp::endpoint& from, std::size_t& segment,
                      boost::system::error_code& ec);

  // Calls on_datagram(datagram, from) for each datagram one receive()
  // gives; returns how many it gave, 0 with ec set when none was waiting.
  template <typename F>
  std::size_t receive_each(std::span<std::uint8_t> buf, boost::system::error_code& ec, F&& on_datagram) {
    asio::ip::udp::endpoint from;
    std::size_t segment = 0;
    const std::size_t n = receive(buf, from, segment, ec);
    if (ec) return 0;
    if (segment == 0 || n == 0) return 1;
    std::size_t count = 0;
    for (std::size_t off = 0; off < n; off += segment, ++count)
      on_datagram(ByteView(buf.data() + off, std::min(segment, n - off)), from);
    return count;
  }

  bool receive_offload() const { return gro_; }

 private:
  void send_one(ByteView datagram, const asio::ip::udp::endpoint& to);

  asio::ip::udp::socket& socket_;
  // The run of datagrams waiting: all segment_ bytes long but perhaps the
  // last, which ends the run.
  Bytes batch_;
  asio::ip::udp::endpoint batch_to_;
  std::size_t segment_ = 0;
  std::size_t segments_ = 0;
  bool batch_closed_ = false;
  bool gso_ = true;
  bool gro_ = false;
};

}  // namespace kovra::p2p
