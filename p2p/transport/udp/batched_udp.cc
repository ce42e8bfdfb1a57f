/*
 * Groups outgoing datagrams into one buffer that flush() hands to the kernel in a single sendmsg
 * with a segment size, and reads with recvmsg, which may return several datagrams joined end to
 * end. send() decides when a run must end and flush() empties it; between them they share the
 * buffer, its peer, its segment size and the mark that a shorter datagram closed it. A run of one
 * goes out as a plain send. If the kernel refuses segmentation, the queued run is cut up here
 * instead.
 */
#include "p2p/transport/udp/batched_udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kovra::p2p {

namespace {

using udp = asio::ip::udp;

// Segments per offload call (the kernel takes up to 64).
constexpr std::size_t kMaxSegments = 32;
// Larger runs than this are split: the kernel's limit for one send.
constexpr std::size_t kMaxBatchBytes = 65'000;

// The header of a message of one buffer to or from peer (address_len
// bytes of its address).
msghdr message(udp::endpoint& peer, std::size_t address_len, iovec& iov) {
  msghdr msg{};
  msg.msg_name = peer.data();
  msg.msg_namelen = static_cast<socklen_t>(address_len);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  return msg;
}

}  // namespace

// A buffer size the system refuses leaves the socket as it was. If UDP_GRO cannot be set, gro_
// stays false and receive() asks for no control data.
BatchedUdp::BatchedUdp(udp::socket& socket, int buffer_bytes) : socket_(socket) {
  boost::system::error_code ignored;
  socket_.set_option(asio::socket_base::receive_buffer_size(buffer_bytes), ignored);
  socket_.set_option(asio::socket_base::send_buffer_size(buffer_bytes), ignored);
  const int on = 1;
  gro_ = ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

void BatchedUdp::send_one(ByteView datagram, const udp::endpoint& to) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
}

void BatchedUdp::send(ByteView datagram, const udp::endpoint& to) {
  if (!gso_) {
    send_one(datagram, to);
    return;
  }
  // The kernel cuts a run at fixed steps, so only its last datagram may be shorter. After 1200,
  // 1200 and 700 bytes the run is closed, and another 1200 starts a new one. Of forty datagrams of
  // 1200 bytes, the 33rd sends the first 32; at 9000 bytes the byte limit comes first, after seven
  // (63,000).
  if (segments_ > 0 && (batch_closed_ || to != batch_to_ || datagram.size() > segment_ ||
                        segments_ == kMaxSegments || batch_.size() + datagram.size() > kMaxBatchBytes)) {
    flush();
  }
  if (segments_ == 0) {
    batch_to_ = to;
    segment_ = datagram.size();
    batch_closed_ = false;
  }
  batch_.insert(batch_.end(), datagram.begin(), datagram.end());
  ++segments_;
  if (datagram.size() < segment_) batch_closed_ = true;
}

void BatchedUdp::flush() {
  if (segments_ == 0) return;
  if (segments_ == 1) {
    send_one(batch_, batch_to_);
  } else {
    iovec iov{batch_.data(), batch_.size()};
    msghdr msg = message(batch_to_, batch_to_.size(), iov);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment_);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    // A full queue drops the whole run, as a network might, and keeps the offload on. Any other
    // error turns it off for the life of this object and sends the run again below.
    if (::sendmsg(socket_.native_handle(), &msg, 0) < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
        errno != ENOBUFS) {
      // No segmentation offload here: one by one from now on.
      gso_ = false;
      // A run of 1200, 1200 and 700 bytes is 3100 long: the offsets are 0, 1200 and 2400, and the
      // last piece is cut to 700.
      for (std::size_t off = 0; off < batch_.size(); off += segment_) {
        send_one(ByteView(batch_.data() + off, std::min(segment_, batch_.size() - off)), batch_to_);
      }
    }
  }
  batch_.clear();
  segments_ = 0;
}

std::size_t BatchedUdp::receive(std::span<std::uint8_t> buf, udp::endpoint& from, std::size_t& segment,
                                boost::system::error_code& ec) {
  iovec iov{buf.data(), buf.size()};
  // The full capacity is offered because the sender's address length is unknown until the call
  // returns; resize() below then sets the real one.
  msghdr msg = message(from, from.capacity(), iov);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (gro_) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, 0);
  if (n < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
  ec.clear();
  from.resize(msg.msg_namelen);
  const std::size_t len = static_cast<std::size_t>(n);
  // Without a UDP_GRO message the read is one datagram, so the segment is the whole length.
  segment = len;
  if (msg.msg_flags & MSG_TRUNC) {
    // Larger than the buffer: the segments cannot be told apart.
    segment = 0;
    // ec is clear here, so receive_each() returns 1 without a callback and its caller can tell
    // this from an empty socket.
    return 0;
  }
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      if (seg > 0) segment = static_cast<std::size_t>(seg);
    }
  }
  return len;
}

}  // namespace kovra::p2p
