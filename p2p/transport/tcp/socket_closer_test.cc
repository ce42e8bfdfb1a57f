#include "p2p/transport/tcp/socket_closer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace kovra::p2p::tcp {
namespace socket_closer_test {

using asio::ip::tcp;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The client's end has seen the server's close: end of stream or a reset.
bool sees_the_end(tcp::socket& client) {
  pollfd p{client.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 20'000) != 1) return false;
  char byte;
  const ssize_t n = ::read(client.native_handle(), &byte, 1);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

struct Pairs {
  explicit Pairs(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  void open(asio::io_context& io, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      clients.emplace_back(io).connect(acceptor.local_endpoint());
      // Data the server never reads makes its close a reset, as a refused
      // peer's first handshake message does.
      asio::write(clients.back(), asio::buffer("hello", 5));
      servers.push_back(acceptor.accept());
    }
  }
  tcp::acceptor acceptor;
  std::vector<tcp::socket> clients, servers;
};

TEST(SocketCloser, ClosesEachSocketItIsGivenAndThePeerSeesTheEnd) {
  asio::io_context io;
  Pairs pairs(io);
  pairs.open(io, 64);
  const std::size_t before = open_descriptors();
  auto& closer = SocketCloser::of(io.get_executor());
  for (auto& s : pairs.servers) {
    closer.close(s);
    EXPECT_FALSE(s.is_open());
  }
  for (auto& c : pairs.clients) EXPECT_TRUE(sees_the_end(c));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (closer.closed() < 64 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(closer.closed(), 64u);
  EXPECT_EQ(open_descriptors(), before - 64);
  // A socket that is already closed is left alone.
  closer.close(pairs.servers.front());
  EXPECT_EQ(closer.closed(), 64u);
}

TEST(SocketCloser, WhatStillWaitsIsClosedWhenTheContextGoes) {
  asio::io_context clients_io;
  Pairs pairs(clients_io);
  pairs.open(clients_io, 200);
  // Counted before the context exists, so its own descriptors (which go
  // with it) are left out.
  const std::size_t before = open_descriptors();
  auto io = std::make_unique<asio::io_context>();
  std::vector<tcp::socket> servers;
  for (auto& s : pairs.servers) servers.emplace_back(*io, tcp::v4(), s.release());
  auto& closer = SocketCloser::of(io->get_executor());
  for (auto& s : servers) closer.close(s);
  servers.clear();
  io.reset();
  EXPECT_EQ(open_descriptors(), before - 200);
  for (auto& c : pairs.clients) EXPECT_TRUE(sees_the_end(c));
}

}  // namespace socket_closer_test
}  // namespace kovra::p2p::tcp
