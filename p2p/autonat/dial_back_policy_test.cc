/*
 * Checks which addresses a plan keeps, which requests it refuses and when admission reopens,
 * without sockets or a clock: connections are given as observed addresses, times as offsets from a
 * fixed instant. The policies use the default Config, so the expected numbers (16 addresses, 30
 * requests in all, 3 per peer, a period of 1 s) have to follow its defaults. Peer ids are random,
 * and expected texts are built from them.
 */
#include "p2p/autonat/dial_back_policy.h"

#include <gtest/gtest.h>

#include "p2p/core/keys.h"
#include "p2p/testing/random_peer.h"

namespace kovra::p2p::autonat {
namespace dial_back_policy_test {

using namespace std::chrono_literals;

using p2p::testing::random_peer;
// For literals known to parse: the result is dereferenced unchecked.
Multiaddr addr(const std::string& text) { return *Multiaddr::parse(text); }
bool dial_anything(const Multiaddr&) { return true; }

std::vector<std::string> texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const Multiaddr& a : v) out.push_back(a.to_string());
  return out;
}

// Dials only ever go to the IP the request came from: addresses elsewhere
// (another host, a private network, the relay's), ones naming another
// peer and ones no transport takes are left out.
TEST(DialBackPolicy, DialsOnlyTheObservedIp) {
  DialBackPolicy policy{Config{}};
  const PeerId peer = random_peer(), other = random_peer();
  const std::string p = "/p2p/" + peer.to_base58();
  DialRequest req{peer,
                  {addr("/ip4/11.77.0.11/tcp/4001"),
                   addr("/ip4/11.77.0.99/tcp/4001"),            // a third party
                   addr("/ip4/10.0.0.2/tcp/4001"),              // private
                   addr("/ip4/127.0.0.1/tcp/4001"),
                   addr("/ip4/11.77.0.11/udp/9092/quic-v1" + p),
                   addr("/ip4/11.77.0.11/tcp/4002/p2p/" + other.to_base58()),
                   addr("/ip4/11.77.0.11/tcp/4001/p2p/" + other.to_base58() + "/p2p-circuit" + p),
                   addr("/dns4/victim.example/tcp/80"),
                   addr("/ip4/11.77.0.11/tcp/4003/webrtc-direct"),  // no transport here
                   addr("/ip4/11.77.0.11/tcp/4001")}};               // a duplicate
  // The address this turns down is on the right IP and names no other peer, so nothing else would
  // drop it.
  auto can_dial = [](const Multiaddr& a) { return a.to_string().find("webrtc") == std::string::npos; };
  // The source port 45678 is in none of the listed addresses: only the IP is compared.
  DialBackPolicy::Plan plan = policy.plan(req, peer, addr("/ip4/11.77.0.11/tcp/45678"), can_dial);
  ASSERT_TRUE(std::holds_alternative<std::vector<Multiaddr>>(plan));
  // Two of ten are left, in the order given. The id is added to the first and not doubled on the
  // second, which already had it; the last entry ends up equal to the first and falls away.
  EXPECT_EQ(texts(std::get<std::vector<Multiaddr>>(plan)),
            (std::vector<std::string>{"/ip4/11.77.0.11/tcp/4001" + p, "/ip4/11.77.0.11/udp/9092/quic-v1" + p}));
}

TEST(DialBackPolicy, RefusesWhatItCannotCheck) {
  DialBackPolicy policy{Config{}};
  const PeerId peer = random_peer(), relay = random_peer();
  const DialRequest req{peer, {addr("/ip4/11.77.0.11/tcp/4001")}};
  struct Case {
    const char* what;
    PeerId connection_peer;
    std::string observed;
    DialRequest request;
    ResponseStatus status;
  };
  // In the private and loopback cases the listed address is on the observed IP, so only the check
  // for a global address can refuse them. The last two cases pass the checks on the connection and
  // are refused because no address is left.
  const Case cases[] = {
      {"another peer's request", relay, "/ip4/11.77.0.11/tcp/45678", req, ResponseStatus::kBadRequest},
      {"over a relay", peer, "/ip4/11.77.0.12/tcp/4001/p2p/" + relay.to_base58() + "/p2p-circuit", req,
       ResponseStatus::kDialRefused},
      {"from a private network", peer, "/ip4/192.168.1.4/tcp/45678",
       DialRequest{peer, {addr("/ip4/192.168.1.4/tcp/4001")}}, ResponseStatus::kDialRefused},
      {"from loopback", peer, "/ip4/127.0.0.1/tcp/45678", DialRequest{peer, {addr("/ip4/127.0.0.1/tcp/4001")}},
       ResponseStatus::kDialRefused},
      {"nothing on the observed IP", peer, "/ip4/11.77.0.13/tcp/45678", req, ResponseStatus::kDialRefused},
      {"no addresses", peer, "/ip4/11.77.0.11/tcp/45678", DialRequest{peer, {}}, ResponseStatus::kDialRefused},
  };
  for (const Case& c : cases) {
    DialBackPolicy::Plan plan = policy.plan(c.request, c.connection_peer, addr(c.observed), dial_anything);
    ASSERT_TRUE(std::holds_alternative<DialResponse>(plan)) << c.what;
    EXPECT_EQ(std::get<DialResponse>(plan).status, c.status) << c.what;
    EXPECT_FALSE(std::get<DialResponse>(plan).text.empty()) << c.what;
  }
}

TEST(DialBackPolicy, DialsAtMostSixteenAddresses) {
  DialBackPolicy policy{Config{}};
  const PeerId peer = random_peer();
  DialRequest req{peer, {}};
  // Forty valid, distinct addresses, ports 1000 to 1039: the first 16 are kept, so the last port
  // is 1015.
  for (int port = 1000; port < 1040; ++port) req.addrs.push_back(addr("/ip4/11.77.0.11/tcp/" + std::to_string(port)));
  auto plan = policy.plan(req, peer, addr("/ip4/11.77.0.11/tcp/45678"), dial_anything);
  ASSERT_TRUE(std::holds_alternative<std::vector<Multiaddr>>(plan));
  const auto& dials = std::get<std::vector<Multiaddr>>(plan);
  ASSERT_EQ(dials.size(), 16u);
  EXPECT_EQ(dials.front().to_string(), "/ip4/11.77.0.11/tcp/1000/p2p/" + peer.to_base58());
  EXPECT_EQ(dials.back().to_string(), "/ip4/11.77.0.11/tcp/1015/p2p/" + peer.to_base58());
}

TEST(DialBackPolicy, RateLimitsInAllAndPerPeer) {
  DialBackPolicy policy{Config{}};
  const Instant t{};
  const PeerId a = random_peer();
  // Three of one peer within a second, then no more until it has passed.
  EXPECT_TRUE(policy.admit(a, t));
  EXPECT_TRUE(policy.admit(a, t + 100ms));
  EXPECT_TRUE(policy.admit(a, t + 200ms));
  // Refused calls are not recorded: at 1000 ms only the admissions at 100 and 200 ms still count,
  // which leaves room for one.
  EXPECT_FALSE(policy.admit(a, t + 300ms));
  EXPECT_FALSE(policy.admit(a, t + 999ms));
  EXPECT_TRUE(policy.admit(a, t + 1000ms));  // the first has aged out

  // Thirty in all, whatever the peers.
  DialBackPolicy global{Config{}};
  int admitted = 0;
  // A new peer per call keeps the per-peer limit out of play: the calls at 0 to 29 ms are
  // admitted, the ten after them refused.
  for (int i = 0; i < 40; ++i) admitted += global.admit(random_peer(), t + std::chrono::milliseconds(i)) ? 1 : 0;
  EXPECT_EQ(admitted, 30);
  // At 999 ms the admission at 0 ms still counts; at 1 s it has aged out and 29 remain.
  EXPECT_FALSE(global.admit(random_peer(), t + 999ms));
  EXPECT_TRUE(global.admit(random_peer(), t + 1s));
}

}  // namespace dial_back_policy_test
}  // namespace kovra::p2p::autonat
