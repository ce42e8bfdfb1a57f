/*
 * Drives answer_request directly, with a real routing table and an in-memory store behind it and
 * no network. A test builds a message with request(), and ask() submits it as if asker had sent
 * it. Checks cover both halves of the Answer: the response for the sender and the request summary
 * with its counts or error. Table and store live as long as the fixture, so within a test the
 * order of asks matters: what an earlier one stored, a later one reads.
 */
#include "p2p/kad/responder.h"

#include <gtest/gtest.h>

#include "p2p/core/keys.h"
#include "p2p/testing/random_peer.h"

namespace kovra::p2p::kad {
namespace responder_test {

using namespace std::chrono_literals;

using p2p::testing::random_peer;
const Multiaddr kResponderAddr = *Multiaddr::parse("/ip4/10.0.0.9/tcp/4001");

class ResponderTest : public ::testing::Test {
 protected:
  ResponderTest() {
    // Thirty peers are more than the 20 an answer names, so the responder has to choose.
    for (int i = 0; i < 30; ++i) {
      known.push_back(random_peer());
      table.update(known.back(), kResponderAddr, false, Instant(0));
    }
    table.update(asker, kResponderAddr, true, Instant(0));
  }
  Answer ask(const Message& m, Instant now = Instant(1000)) {
    return answer_request(ResponderState{local, addrs, table, store, 20, 48h, 48h, 16 * 1024}, asker, m, now);
  }
  static Message request(MessageType t, Bytes key) {
    Message m;
    m.type = t;
    m.key = std::move(key);
    return m;
  }

  // local comes first because table and store are initialised from it, and members are built in
  // declaration order.
  PeerId local = random_peer();
  PeerId asker = random_peer();
  std::vector<Multiaddr> addrs{*Multiaddr::parse("/ip4/10.0.0.1/tcp/4001")};
  RoutingTable table{local, 20, 60s};
  MemoryStore store{local};
  std::vector<PeerId> known;
};

TEST_F(ResponderTest, FindNodeNamesTheClosestKnownPeersButNotTheAsker) {
  const Bytes key = random_peer().bytes();
  auto a = ask(request(MessageType::kFindNode, key));
  ASSERT_TRUE(a.response);
  ASSERT_EQ(a.response->closer_peers.size(), 20u);
  // One more than the 20 expected, because asker is in the table too and may be among the closest.
  // If it is, skipping it leaves 20; if not, the break drops the 21st.
  const auto expected = table.closest(Key::from_bytes(key), 21);
  std::size_t j = 0;
  for (const auto* e : expected) {
    if (e->peer == asker) continue;
    if (j == 20) break;
    EXPECT_EQ(a.response->closer_peers[j++].id, e->peer);
  }
  EXPECT_EQ(a.request.closer_peers, 20u);
}

TEST_F(ResponderTest, ProvidersAreTakenOnlyFromTheSenderItself) {
  const Bytes key = to_bytes("layer key");
  Message add = request(MessageType::kAddProvider, key);
  // The first announcement names just a stranger, so nothing in it speaks for the sender and the
  // whole message is refused.
  add.provider_peers = {PeerInfo{random_peer(), {kResponderAddr}, ConnectionType::kConnected}};
  auto refused = ask(add);
  EXPECT_FALSE(refused.request.error.empty());
  EXPECT_TRUE(store.providers(key).empty());

  // Now the list holds the stranger and asker. The message is accepted, but the store gains one
  // record, asker's.
  add.provider_peers.push_back(PeerInfo{asker, {kResponderAddr}, ConnectionType::kConnected});
  auto taken = ask(add);
  EXPECT_FALSE(taken.response.has_value());
  EXPECT_TRUE(taken.request.error.empty());
  ASSERT_EQ(store.providers(key).size(), 1u);
  EXPECT_EQ(store.providers(key)[0].provider, asker);
  EXPECT_EQ(store.providers(key)[0].expires, Instant(1000) + 48h);

  auto got = ask(request(MessageType::kGetProviders, key));
  ASSERT_TRUE(got.response);
  ASSERT_EQ(got.response->provider_peers.size(), 1u);
  // The kConnected in the announcement does not come back; the provider is handed out as
  // kNotConnected.
  EXPECT_EQ(got.response->provider_peers[0], (PeerInfo{asker, {kResponderAddr}, ConnectionType::kNotConnected}));
  EXPECT_EQ(got.request.provider_peers, 1u);
  // Expired records are not handed out.
  auto late = ask(request(MessageType::kGetProviders, key), Instant(1000) + 48h);
  // The record expires at 1000 ms + 48h, and this request comes at exactly that instant, so the
  // end of the lifetime is exclusive.
  EXPECT_TRUE(late.response->provider_peers.empty());
}

TEST_F(ResponderTest, OurOwnProviderRecordCarriesOurListenAddresses) {
  const Bytes key = to_bytes("ours");
  // Stored with no addresses, so those in the answer can come from nowhere but addrs.
  ASSERT_TRUE(store.add_provider({key, local, {}, Instant(1) + 48h}).ok());
  auto got = ask(request(MessageType::kGetProviders, key));
  ASSERT_EQ(got.response->provider_peers.size(), 1u);
  EXPECT_EQ(got.response->provider_peers[0].addresses, addrs);
}

TEST_F(ResponderTest, ValueRecordsAreStoredUnderTheirOwnKeyOnly) {
  Message put = request(MessageType::kPutValue, to_bytes("k"));
  // The record's key differs from the message's key, which must be refused.
  put.record = Record{to_bytes("other"), to_bytes("v"), {}};
  EXPECT_FALSE(ask(put).request.error.empty());
  put.record->key = to_bytes("k");
  auto stored = ask(put);
  ASSERT_TRUE(stored.response);
  EXPECT_EQ(*stored.response, put);
  auto got = ask(request(MessageType::kGetValue, to_bytes("k")));
  ASSERT_TRUE(got.response && got.response->record);
  EXPECT_EQ(got.response->record->value, to_bytes("v"));
  EXPECT_TRUE(got.request.record_found);
  // A missing value still gets a response, just one without a record.
  EXPECT_FALSE(ask(request(MessageType::kGetValue, to_bytes("missing"))).response->record.has_value());
}


// Twenty providers of a key, each announcing the most addresses a record
// keeps at their longest: the answer still fits in one packet, naming the
// closest providers.
TEST_F(ResponderTest, AProviderAnswerFitsInOnePacket) {
  const Bytes key = to_bytes("crowded key");
  const StoreLimits limits;
  for (std::size_t p = 0; p < limits.max_providers_per_key; ++p) {
    PeerInfo self{random_peer(), {}, ConnectionType::kConnected};
    for (std::size_t i = 0; i < limits.max_addresses_per_provider; ++i) {
      Multiaddr a = *Multiaddr::parse("/ip4/10.0.0.9/tcp/" + std::to_string(4000 + i));
      // With a 128-byte limit the name is 116 characters, leaving 12 bytes for the rest of the
      // address. The varying port keeps the eight addresses distinct.
      a = a.with(Component::dns(Protocol::kDns, std::string(limits.max_provider_address_bytes - 12, 'x')));
      self.addresses.push_back(a);
    }
    Message add = request(MessageType::kAddProvider, key);
    add.provider_peers = {self};
    // ask() would send this as asker, and a provider is taken from its own sender alone, so the
    // call is spelled out with self.id.
    ASSERT_TRUE(answer_request(ResponderState{local, addrs, table, store, 20, 48h, 48h, 16 * 1024}, self.id, add,
                               Instant(1000))
                    .request.error.empty());
  }
  ASSERT_EQ(store.providers(key).size(), limits.max_providers_per_key);
  auto got = ask(request(MessageType::kGetProviders, key));
  ASSERT_TRUE(got.response);
  EXPECT_LE(encode_frame(*got.response).size(), 16u * 1024);
  ASSERT_FALSE(got.response->provider_peers.empty());
  // Names alone come to 20 * 8 * 116 = 18560 bytes, above the 16384 allowed, so some providers
  // have to be left out.
  EXPECT_LT(got.response->provider_peers.size(), limits.max_providers_per_key);
  const auto kept = store.providers(key);
  // The answer must be a prefix of the store's own order, with providers cut from the end.
  for (std::size_t i = 0; i < got.response->provider_peers.size(); ++i) {
    EXPECT_EQ(got.response->provider_peers[i].id, kept[i].provider);
  }
}

}  // namespace responder_test
}  // namespace kovra::p2p::kad
