/*
 * Plays two Discovery objects against each other by hand: the bytes one returns from query() or
 * answer() go straight into the other's on_datagram(), and time is whatever Instant the test
 * passes, so no socket or clock takes part. The first two tests follow records from query through
 * renewal to expiry. The other two add messages built field by field and run through encode_dns(),
 * to show which answers are ignored and how a zero TTL ends a record.
 */
#include "p2p/mdns/discovery.h"

#include <gtest/gtest.h>

#include "p2p/core/keys.h"
#include "p2p/testing/random_peer.h"

namespace kovra::p2p::mdns {
namespace discovery_test {

using namespace std::chrono_literals;

using p2p::testing::random_peer;

class DiscoveryTest : public ::testing::Test {
 protected:
  PeerId a_id = random_peer(), b_id = random_peer();
  // The second value is how long an announced record lives; the expiry checks below count on its 6
  // minutes.
  Config config{5min, 6min};
  Discovery a{a_id, "peera", config};
  Discovery b{b_id, "peerb", config};
  // Only the first and last entries should ever be announced, which is where the counts of 2 below
  // come from.
  std::vector<Multiaddr> a_addrs{*Multiaddr::parse("/ip4/192.168.1.5/tcp/4001"),
                                 *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001"),
                                 *Multiaddr::parse("/ip4/0.0.0.0/tcp/4001"),
                                 *Multiaddr::parse("/ip6/fe80::1/tcp/4001"),
                                 *Multiaddr::parse("/ip4/192.168.1.5/tcp/4002/ws")};
};

TEST_F(DiscoveryTest, AQueryIsAnsweredAndTheAnswerNamesThePeer) {
  auto asked = a.on_datagram(b.query(), a_addrs, Instant(0));
  ASSERT_TRUE(asked.answer.has_value());
  EXPECT_TRUE(asked.discovered.empty());
  auto heard = b.on_datagram(*asked.answer, {}, Instant(1000));
  // A response must not draw a response, or two nodes would keep answering each other.
  EXPECT_FALSE(heard.answer.has_value());
  // Only the addresses another host can dial, in the order we listen.
  const std::vector<PeerAddress> expected{{a_id, *Multiaddr::parse("/ip4/192.168.1.5/tcp/4001")},
                                          {a_id, *Multiaddr::parse("/ip4/192.168.1.5/tcp/4002/ws")}};
  EXPECT_EQ(heard.discovered, expected);
  // Heard again: nothing new, the records are renewed.
  EXPECT_TRUE(b.on_datagram(*asked.answer, {}, Instant(2000)).discovered.empty());
  // Life counts from the latest hearing: 2,000 ms + 360,000 ms = 362,000 ms, not 361,000 ms from
  // the first.
  EXPECT_EQ(b.next_expiry(), Instant(2000) + 6min);
  EXPECT_EQ(b.addresses_of(a_id).size(), 2u);
}

TEST_F(DiscoveryTest, RecordsExpireAfterTheirTtl) {
  auto answer = a.answer(a_addrs);
  ASSERT_TRUE(answer);
  b.on_datagram(*answer, {}, Instant(0));
  // The bound is inclusive: at 359,999 ms both records are held, at 360,000 ms expire() hands them
  // out.
  EXPECT_TRUE(b.expire(Instant(0) + 6min - 1ms).empty());
  auto gone = b.expire(Instant(0) + 6min);
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_FALSE(b.next_expiry().has_value());
  // Heard once more after expiry, the peer is discovered anew.
  EXPECT_EQ(b.on_datagram(*answer, {}, Instant(0) + 7min).discovered.size(), 2u);
}

TEST_F(DiscoveryTest, IgnoresItselfOtherServicesAndNamesWithoutAPeerId) {
  auto own = a.answer(a_addrs);
  ASSERT_TRUE(own);
  EXPECT_TRUE(a.on_datagram(*own, a_addrs, Instant(0)).discovered.empty());

  // Builds a response with its PTR under service and its TXT holding txt. The instance name stays
  // fixed, so a refusal comes from the argument that varies.
  auto answer_with = [&](std::string service, std::string txt) {
    DnsMessage m;
    m.flags = 0x8400;
    m.answers.push_back(ResourceRecord{service, 12, 1, 120, std::string("x._p2p._udp.local")});
    m.additionals.push_back(ResourceRecord{"x._p2p._udp.local", 16, 1, 120, std::vector<std::string>{txt}});
    return *encode_dns(m);
  };
  const std::string good = "dnsaddr=/ip4/10.0.0.7/tcp/1/p2p/" + a_id.to_base58();
  EXPECT_TRUE(b.on_datagram(answer_with("_other._udp.local", good), {}, Instant(0)).discovered.empty());
  EXPECT_TRUE(b.on_datagram(answer_with("_p2p._udp.local", "dnsaddr=/ip4/10.0.0.7/tcp/1"), {}, Instant(0))
                  .discovered.empty());
  EXPECT_TRUE(b.on_datagram(answer_with("_p2p._udp.local", "nonsense"), {}, Instant(0)).discovered.empty());
  // The control case: the builder's message is accepted once both arguments are right.
  EXPECT_EQ(b.on_datagram(answer_with("_p2p._udp.local", good), {}, Instant(0)).discovered.size(), 1u);
  // Questions for other services get no answer.
  DnsMessage q;
  q.questions.push_back(Question{"_http._tcp.local", 12, 1});
  EXPECT_FALSE(a.on_datagram(*encode_dns(q), a_addrs, Instant(0)).answer.has_value());
  // With nothing to announce we stay silent.
  EXPECT_FALSE(a.on_datagram(b.query(), {}, Instant(0)).answer.has_value());
}

TEST_F(DiscoveryTest, AGoodbyeEndsAKnownRecordAtOnce) {
  auto answer = a.answer(a_addrs);
  b.on_datagram(*answer, {}, Instant(0));
  DnsMessage bye;
  bye.flags = 0x8400;
  bye.answers.push_back(ResourceRecord{"_p2p._udp.local", 12, 1, 0, std::string("peera._p2p._udp.local")});
  bye.additionals.push_back(ResourceRecord{"peera._p2p._udp.local", 16, 1, 0,
                                           std::vector<std::string>{"dnsaddr=/ip4/192.168.1.5/tcp/4001/p2p/" +
                                                                    a_id.to_base58()}});
  EXPECT_TRUE(b.on_datagram(*encode_dns(bye), {}, Instant(10)).discovered.empty());
  // The goodbye reports nothing by itself; the record comes out of the next expire(), even at the
  // same instant. It named port 4001 only, so the 4002/ws address stays known.
  EXPECT_EQ(b.expire(Instant(10)), (std::vector<PeerAddress>{{a_id, *Multiaddr::parse("/ip4/192.168.1.5/tcp/4001")}}));
}

}  // namespace discovery_test
}  // namespace kovra::p2p::mdns
