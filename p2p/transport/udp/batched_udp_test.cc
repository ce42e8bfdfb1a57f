#include "p2p/transport/udp/batched_udp.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

namespace kovra::p2p {
namespace {

using udp = asio::ip::udp;

udp::socket bound_socket(asio::io_context& io) {
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  s.non_blocking(true);
  return s;
}

Bytes datagram(std::size_t size, std::uint8_t tag) { return Bytes(size, tag); }

// Reads until `want` datagrams came or the generous bound passes.
std::vector<Bytes> receive_all(BatchedUdp& in, std::size_t want) {
  std::vector<Bytes> got;
  Bytes buf(65536);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < want && std::chrono::steady_clock::now() < give_up) {
    boost::system::error_code ec;
    in.receive_each(buf, ec, [&](ByteView d, const udp::endpoint&) { got.emplace_back(d.begin(), d.end()); });
    if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return got;
}

// Whatever the kernel batches, every datagram arrives whole, in order,
// with its own size: runs of one size, a shorter one ending a run, a
// longer one starting the next, and a peer change in the middle.
TEST(BatchedUdp, DatagramsKeepTheirBoundariesAndOrder) {
  asio::io_context io;
  auto a = bound_socket(io), b = bound_socket(io), c = bound_socket(io);
  BatchedUdp out(a), to_b(b), to_c(c);
  std::vector<Bytes> sent_b, sent_c;
  auto send = [&](std::size_t size, bool to_second) {
    auto d = datagram(size, static_cast<std::uint8_t>(sent_b.size() + sent_c.size()));
    out.send(d, (to_second ? c : b).local_endpoint());
    (to_second ? sent_c : sent_b).push_back(std::move(d));
  };
  for (int i = 0; i < 40; ++i) send(1200, false);  // more than one batch holds
  send(700, false);                                // ends the run
  send(1200, false);
  send(1300, false);  // longer: a new run
  send(1300, true);   // another peer
  send(1300, false);
  out.flush();
  EXPECT_EQ(receive_all(to_b, sent_b.size()), sent_b);
  EXPECT_EQ(receive_all(to_c, sent_c.size()), sent_c);
}

TEST(BatchedUdp, NothingLeavesBeforeFlushAndNothingWaitingIsAnError) {
  asio::io_context io;
  auto a = bound_socket(io), b = bound_socket(io);
  BatchedUdp out(a), in(b);
  out.send(datagram(100, 1), b.local_endpoint());
  out.send(datagram(100, 2), b.local_endpoint());
  Bytes buf(65536);
  boost::system::error_code ec;
  EXPECT_EQ(in.receive_each(buf, ec, [](ByteView, const udp::endpoint&) {}), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  out.flush();
  EXPECT_EQ(receive_all(in, 2), (std::vector<Bytes>{datagram(100, 1), datagram(100, 2)}));
}

}  // namespace
}  // namespace kovra::p2p
