#include "p2p/testing/netns_lab.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>

namespace kovra::p2p::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

bool netns_exists(const std::string& name) { return access(("/var/run/netns/" + name).c_str(), F_OK) == 0; }

// Connects from host `from` to host `to` on port; true when the handshake
// completes within bound.
bool connects(asio::io_context& io, const NetnsLab& lab, std::size_t from, std::size_t to, unsigned short port,
              std::chrono::seconds bound) {
  tcp::socket s = lab.in(from, [&] {
    tcp::socket sock(io);
    sock.open(tcp::v4());
    return sock;
  });
  std::optional<boost::system::error_code> result;
  s.async_connect(tcp::endpoint(asio::ip::make_address(NetnsLab::address(to)), port),
                  [&](boost::system::error_code ec) { result = ec; });
  io.restart();
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!result && std::chrono::steady_clock::now() < end) io.run_for(20ms);
  const bool ok = result.has_value() && !*result;
  // Let a connect still pending finish (aborted) before result goes away.
  s.close();
  while (!result) io.run_for(20ms);
  return ok;
}

TEST(NetnsLab, HostsReachEachOtherAndNothingElse) {
  std::vector<std::string> names;
  {
    NetnsLab lab(3);
    if (!lab.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << lab.error();
    ASSERT_EQ(lab.size(), 3u);
    for (std::size_t i = 0; i < lab.size(); ++i) names.push_back(lab.name(i));

    asio::io_context io;
    tcp::acceptor acceptor = lab.in(1, [&] { return tcp::acceptor(io, tcp::endpoint(tcp::v4(), 0)); });
    const unsigned short port = acceptor.local_endpoint().port();
    acceptor.async_accept([](boost::system::error_code, tcp::socket) {});
    EXPECT_TRUE(connects(io, lab, 0, 1, port, 15s));

    // The listener exists only in host 1: the same port on host 2 refuses.
    EXPECT_FALSE(connects(io, lab, 0, 2, port, 3s));

    // Processes run inside a host see its address and no way out.
    EXPECT_TRUE(lab.run_in(2, "ip -4 addr show dev eth0 | grep -q " + NetnsLab::address(2)));
    EXPECT_FALSE(lab.run_in(2, "ip route get 1.1.1.1"));
  }
  for (const std::string& n : names) EXPECT_FALSE(netns_exists(n)) << n << " left behind";
}

TEST(NetnsLab, BlockedHostDialsOutButIsNotReached) {
  NetnsLab lab(2);
  if (!lab.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << lab.error();
  asio::io_context io;
  ASSERT_TRUE(lab.block_inbound(0)) << lab.error();
  tcp::acceptor on_blocked = lab.in(0, [&] { return tcp::acceptor(io, tcp::endpoint(tcp::v4(), 4001)); });
  tcp::acceptor on_open = lab.in(1, [&] { return tcp::acceptor(io, tcp::endpoint(tcp::v4(), 0)); });
  on_blocked.async_accept([](boost::system::error_code, tcp::socket) {});
  on_open.async_accept([](boost::system::error_code, tcp::socket) {});

  EXPECT_FALSE(connects(io, lab, 1, 0, on_blocked.local_endpoint().port(), 3s));
  EXPECT_TRUE(connects(io, lab, 0, 1, on_open.local_endpoint().port(), 15s));

  // UDP likewise: the blocked host hears a datagram, its answer never
  // arrives; the open host's answer does.
  auto udp_socket = [](unsigned short port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{3, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  };
  auto answered = [&](std::size_t server_host, std::size_t client_host) {
    const int server = lab.in(server_host, [&] { return udp_socket(4002); });
    const int client = lab.in(client_host, [&] { return udp_socket(0); });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(4002);
    inet_pton(AF_INET, NetnsLab::address(server_host).c_str(), &to.sin_addr);
    char b = 'x';
    EXPECT_EQ(sendto(client, &b, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    EXPECT_EQ(recvfrom(server, &b, 1, 0, reinterpret_cast<sockaddr*>(&from), &len), 1);
    (void)sendto(server, &b, 1, 0, reinterpret_cast<sockaddr*>(&from), len);
    const bool got = recv(client, &b, 1, 0) == 1;
    close(server);
    close(client);
    return got;
  };
  EXPECT_FALSE(answered(0, 1));
  EXPECT_TRUE(answered(1, 0));

  ASSERT_TRUE(lab.unblock_inbound(0));
  on_blocked.async_accept([](boost::system::error_code, tcp::socket) {});
  EXPECT_TRUE(connects(io, lab, 1, 0, on_blocked.local_endpoint().port(), 15s));
}

}  // namespace
}  // namespace kovra::p2p::testing
