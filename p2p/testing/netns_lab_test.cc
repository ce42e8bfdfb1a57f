/*
 * Opens real sockets inside the hosts of a network namespace lab and checks which TCP connects and
 * UDP datagrams get through. A socket belongs to the namespace it was created in, so each one is
 * made inside lab.in() and then driven from the test's own thread and io_context. The cases go
 * from plain hosts, over a host that others cannot connect to, to hosts behind three kinds of NAT.
 * Dropped traffic shows only as silence, so checks that expect failure wait 2 or 3 s and those
 * that expect success up to 15 s.
 */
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

// iproute2 keeps a named namespace as a file in this directory, so a leftover one shows as a path
// that still exists.
bool netns_exists(const std::string& name) { return access(("/var/run/netns/" + name).c_str(), F_OK) == 0; }

// A UDP socket bound to port (0: any) whose reads give up after 3 s.
int udp_socket(unsigned short port) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Without a limit, a read for a datagram the lab drops would block the test for good; with it
  // the read returns -1, which callers tell from the 1 byte they expect.
  timeval tv{3, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

sockaddr_in ipv4(const std::string& address, unsigned short port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  return to;
}

std::string address_of(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

// Connects from host `from` to address `to` on port; true when the
// handshake completes within bound.
bool connects_to(asio::io_context& io, const NetnsLab& lab, std::size_t from, const std::string& to,
                 unsigned short port, std::chrono::seconds bound) {
  // open() creates the descriptor and so settles the namespace. Left to async_connect, it would
  // happen after lab.in() has returned.
  tcp::socket s = lab.in(from, [&] {
    tcp::socket sock(io);
    sock.open(tcp::v4());
    return sock;
  });
  // Empty while the connect is pending; afterwards it holds the error code, which is zero on
  // success.
  std::optional<boost::system::error_code> result;
  s.async_connect(tcp::endpoint(asio::ip::make_address(to), port),
                  [&](boost::system::error_code ec) { result = ec; });
  // An earlier run may have left io stopped for lack of work, and run_for() would then return at
  // once without doing anything.
  io.restart();
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!result && std::chrono::steady_clock::now() < end) io.run_for(20ms);
  // A refusal ends the loop early with an error, a dropped SYN leaves result empty until the
  // bound; both count as not connected.
  const bool ok = result.has_value() && !*result;
  // Let a connect still pending finish (aborted) before result goes away.
  s.close();
  while (!result) io.run_for(20ms);
  return ok;
}

bool connects(asio::io_context& io, const NetnsLab& lab, std::size_t from, std::size_t to, unsigned short port,
              std::chrono::seconds bound) {
  return connects_to(io, lab, from, NetnsLab::address(to), port, bound);
}

TEST(NetnsLab, HostsReachEachOtherAndNothingElse) {
  // Declared outside the block so the names outlive the lab and can be looked up once its
  // destructor has run.
  std::vector<std::string> names;
  {
    NetnsLab lab(3);
    if (!lab.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << lab.error();
    ASSERT_EQ(lab.size(), 3u);
    for (std::size_t i = 0; i < lab.size(); ++i) names.push_back(lab.name(i));

    asio::io_context io;
    // Port 0 lets the kernel pick a free port, which is read back below for the dialer.
    tcp::acceptor acceptor = lab.in(1, [&] { return tcp::acceptor(io, tcp::endpoint(tcp::v4(), 0)); });
    const unsigned short port = acceptor.local_endpoint().port();
    // The accepted socket is dropped at once, since only the dialer's handshake is judged.
    acceptor.async_accept([](boost::system::error_code, tcp::socket) {});
    EXPECT_TRUE(connects(io, lab, 0, 1, port, 15s));

    // The listener exists only in host 1: the same port on host 2 refuses.
    EXPECT_FALSE(connects(io, lab, 0, 2, port, 3s));

    // Processes run inside a host see its address and no way out.
    EXPECT_TRUE(lab.run_in(2, "ip -4 addr show dev eth0 | grep -q " + NetnsLab::address(2)));
    // This only asks the kernel for a route and sends nothing; it fails when no route matches the
    // address.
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
  auto answered = [&](std::size_t server_host, std::size_t client_host) {
    const int server = lab.in(server_host, [&] { return udp_socket(4002); });
    const int client = lab.in(client_host, [&] { return udp_socket(0); });
    sockaddr_in to = ipv4(NetnsLab::address(server_host), 4002);
    char b = 'x';
    EXPECT_EQ(sendto(client, &b, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // The datagram has to arrive even at a blocked host. from receives the client's address and
    // port, so the answer needs no fixed client port.
    EXPECT_EQ(recvfrom(server, &b, 1, 0, reinterpret_cast<sockaddr*>(&from), &len), 1);
    (void)sendto(server, &b, 1, 0, reinterpret_cast<sockaddr*>(&from), len);
    // A lost answer makes recv time out with -1, so got is false.
    const bool got = recv(client, &b, 1, 0) == 1;
    close(server);
    close(client);
    return got;
  };
  // Here the server sits in blocked host 0 and its answer to host 1 is lost. With the hosts
  // swapped, host 0 is the client and does hear the answer to its own datagram.
  EXPECT_FALSE(answered(0, 1));
  EXPECT_TRUE(answered(1, 0));

  // The same listener is dialed again, which shows that the block, not the listener, made the
  // first connect fail.
  ASSERT_TRUE(lab.unblock_inbound(0));
  on_blocked.async_accept([](boost::system::error_code, tcp::socket) {});
  EXPECT_TRUE(connects(io, lab, 1, 0, on_blocked.local_endpoint().port(), 15s));
}

TEST(NetnsLab, HostsBehindNatAreReachedAsTheirRouterForwards) {
  // Port 4101 is forwarded where a kind forwards anything; 4102 only under
  // one-to-one NAT.
  struct Case {
    NetnsLab::Nat kind;
    const char* label;
    // Both expectations are for dialing the router's public address from outside, and hold for TCP
    // and UDP alike.
    bool forwarded_port_reached;
    bool other_port_reached;
  };
  const Case cases[] = {
      {NetnsLab::Nat::kOneToOne, "one-to-one", true, true},
      {NetnsLab::Nat::kForwardPorts, "forwarded ports", true, false},
      {NetnsLab::Nat::kNoForwarding, "no forwarding", false, false},
  };
  // Host 0 is the one plain host and plays the outside world for the hosts behind NAT.
  NetnsLab lab(1);
  if (!lab.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << lab.error();
  std::vector<std::size_t> natted;
  // Added in the order of cases, so natted[n] is the lab index of the host that cases[n]
  // describes.
  for (const Case& c : cases) natted.push_back(lab.add_host_behind_nat(c.kind, {4101}));
  if (!lab.ok()) GTEST_SKIP() << "cannot make a NAT router: " << lab.error();
  ASSERT_EQ(lab.size(), 4u);

  asio::io_context io;
  tcp::acceptor on_switch = lab.in(0, [&] { return tcp::acceptor(io, tcp::endpoint(tcp::v4(), 0)); });
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    const std::size_t h = natted[n];
    SCOPED_TRACE(c.label);
    EXPECT_EQ(lab.host_address(h), "10.77." + std::to_string(n) + ".2");
    EXPECT_EQ(lab.public_address(h), "11.77.0." + std::to_string(NetnsLab::kFirstRouter + n));
    EXPECT_TRUE(lab.run_in(h, "ip -4 addr show dev eth0 | grep -q " + lab.host_address(h)));

    // Outbound TCP arrives from the router's global address.
    std::optional<tcp::endpoint> peer;
    on_switch.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (!ec) peer = s.remote_endpoint();
    });
    EXPECT_TRUE(connects_to(io, lab, h, NetnsLab::address(0), on_switch.local_endpoint().port(), 15s));
    // connects_to() returns as soon as the dialer's side is done, perhaps before the accept
    // handler has run, so io is driven on until peer is set.
    for (const auto end = std::chrono::steady_clock::now() + 15s; !peer && std::chrono::steady_clock::now() < end;) {
      io.run_for(20ms);
    }
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->address().to_string(), lab.public_address(h));

    // Outbound UDP likewise, and the answer to it comes back in.
    const int inside = lab.in(h, [] { return udp_socket(0); });
    const int outside = lab.in(0, [] { return udp_socket(4103); });
    const sockaddr_in to = ipv4(NetnsLab::address(0), 4103);
    char b = 'x';
    EXPECT_EQ(sendto(inside, &b, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    EXPECT_EQ(recvfrom(outside, &b, 1, 0, reinterpret_cast<sockaddr*>(&from), &len), 1);
    EXPECT_EQ(address_of(from), lab.public_address(h));
    // The answer goes to the router's address and port as seen from outside. The router must pass
    // it back in, even the kind that forwards nothing, because the host spoke first.
    EXPECT_EQ(sendto(outside, &b, 1, 0, reinterpret_cast<sockaddr*>(&from), len), 1);
    EXPECT_EQ(recv(inside, &b, 1, 0), 1);
    close(inside);
    close(outside);

    // Inbound reaches the host only where the router forwards.
    for (const auto& [port, expected] : {std::pair{4101, c.forwarded_port_reached}, std::pair{4102, c.other_port_reached}}) {
      // The host listens in every case, so a failed connect is the router's doing and not a
      // missing listener.
      tcp::acceptor listener = lab.in(h, [&] {
        return tcp::acceptor(io, tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)));
      });
      listener.async_accept([](boost::system::error_code, tcp::socket) {});
      EXPECT_EQ(connects_to(io, lab, 0, lab.public_address(h), static_cast<unsigned short>(port), expected ? 15s : 2s),
                expected)
          << "TCP port " << port;
      // If nothing got through, the accept is still pending. Closing aborts it, and the poll runs
      // its handler now instead of leaving it for the next round; restart() is needed in case io
      // had run out of work.
      listener.close();
      io.restart();
      io.poll();

      const int server = lab.in(h, [&] { return udp_socket(static_cast<unsigned short>(port)); });
      const int client = lab.in(0, [] { return udp_socket(0); });
      const sockaddr_in there = ipv4(lab.public_address(h), static_cast<unsigned short>(port));
      EXPECT_EQ(sendto(client, &b, 1, 0, reinterpret_cast<const sockaddr*>(&there), sizeof there), 1);
      // When the port is not forwarded, recv times out with -1, the comparison gives false, and
      // that matches expected.
      EXPECT_EQ(recv(server, &b, 1, 0) == 1, expected) << "UDP port " << port;
      close(server);
      close(client);
    }

    // Neither the host nor its router has a way out of the lab.
    EXPECT_FALSE(lab.run_in(h, "ip route get 1.1.1.1"));
  }
  // Even a host that routes to a private side directly gets nothing past a
  // router that forwards nothing.
  const std::size_t closed = natted[2];
  ASSERT_TRUE(lab.run_in(0, "ip route add 10.77.2.0/24 via " + lab.public_address(closed)));
  tcp::acceptor listener = lab.in(closed, [&] { return tcp::acceptor(io, tcp::endpoint(tcp::v4(), 4101)); });
  listener.async_accept([](boost::system::error_code, tcp::socket) {});
  EXPECT_FALSE(connects_to(io, lab, 0, lab.host_address(closed), 4101, 2s));

  // A router's kind can change under a running host.
  ASSERT_TRUE(lab.set_nat(closed, NetnsLab::Nat::kOneToOne)) << lab.error();
  // The listener opened on 4101 before the change is the one reached now, this time through the
  // public address.
  EXPECT_TRUE(connects_to(io, lab, 0, lab.public_address(closed), 4101, 15s));
  // Host 0 sits on the switch without a router, so there is no kind to change and the call must
  // fail.
  EXPECT_FALSE(lab.set_nat(0, NetnsLab::Nat::kOneToOne));
}

}  // namespace
}  // namespace kovra::p2p::testing
