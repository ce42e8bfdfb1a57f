// Our DHT nodes against each other over loopback TCP.
#include "p2p/kad/kademlia.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "p2p/identify/identify.h"
#include "p2p/ping/ping.h"

namespace kovra::p2p::kad {
namespace kademlia_test {

struct Node {
  Node(asio::io_context& io, std::optional<Mode> mode, Config config = {}, bool with_identify = false)
      : swarm(io.get_executor(), Ed25519Keypair::generate()), kad(swarm, with_mode(config, mode)), ping(swarm) {
    swarm.add_behaviour(kad);
    swarm.add_behaviour(ping);
    if (with_identify) {
      identify = std::make_unique<identify::Identify>(swarm);
      swarm.add_behaviour(*identify);
    }
    EXPECT_TRUE(swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
    address = swarm.listen_addresses().front();
  }
  static Config with_mode(Config c, std::optional<Mode> m) {
    c.mode = m;
    return c;
  }
  const PeerId& id() const { return swarm.local_peer_id(); }

  void drain() {
    while (auto e = kad.poll()) events.push_back(std::move(*e));
    while (swarm.poll_event()) {
    }
    while (ping.poll()) {
    }
    while (identify && identify->poll()) {
    }
  }
  // Every progress report of query id so far.
  std::vector<events::OutboundQueryProgressed> progress(QueryId id) {
    drain();
    std::vector<events::OutboundQueryProgressed> out;
    for (const auto& e : events) {
      if (auto* p = std::get_if<events::OutboundQueryProgressed>(&e); p && p->id == id) out.push_back(*p);
    }
    return out;
  }
  bool finished(QueryId id) {
    auto p = progress(id);
    return !p.empty() && p.back().step.last;
  }
  template <typename T>
  std::vector<T> of_kind() {
    drain();
    std::vector<T> out;
    for (const auto& e : events) {
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    }
    return out;
  }

  Swarm swarm;
  Kademlia kad;
  ping::Ping ping;
  std::unique_ptr<identify::Identify> identify;
  Multiaddr address;
  std::vector<Event> events;
};

class KademliaTest : public ::testing::Test {
 protected:
  template <typename F>
  bool run_until(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
    return done();
  }
  // Servers that each know only their neighbours in the line.
  void make_line(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) servers.push_back(std::make_unique<Node>(io, Mode::kServer));
    for (std::size_t i = 0; i + 1 < n; ++i) {
      servers[i]->kad.add_address(servers[i + 1]->id(), servers[i + 1]->address);
      servers[i + 1]->kad.add_address(servers[i]->id(), servers[i]->address);
    }
  }

  asio::io_context io;
  std::vector<std::unique_ptr<Node>> servers;
};

TEST_F(KademliaTest, ClientFindsAPeerAtTheFarEndOfAChainOfServers) {
  make_line(5);
  Node client(io, Mode::kClient);
  client.kad.add_address(servers[0]->id(), servers[0]->address);
  const QueryId q = client.kad.get_closest_peers(servers[4]->id().bytes());
  ASSERT_TRUE(run_until([&] { return client.finished(q); }));
  const auto r = std::get<result::GetClosestPeers>(client.progress(q).back().result);
  EXPECT_TRUE(r.error.empty()) << r.error;
  EXPECT_NE(std::find(r.peers.begin(), r.peers.end(), servers[4]->id()), r.peers.end());
  // Every server answered, so every one of them is in the client's table now.
  for (const auto& s : servers) EXPECT_NE(client.kad.routing_table().find(s->id()), nullptr);
}

TEST_F(KademliaTest, PeersTheSwarmCannotDialStayOutOfTheTable) {
  make_line(1);
  Node client(io, Mode::kClient);
  for (const char* text :
       {"/ip4/127.0.0.1/udp/9090/webrtc-direct", "/ip4/127.0.0.1/udp/9", "/dns4/localhost/udp/4001/quic-v1"}) {
    const PeerId stranger = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
    EXPECT_FALSE(client.swarm.can_dial(*Multiaddr::parse(text))) << text;
    EXPECT_TRUE(std::holds_alternative<routing_update::Refused>(client.kad.add_address(stranger, *Multiaddr::parse(text))))
        << text;
  }
  // Lookups then only ask peers they can reach, and end normally.
  EXPECT_FALSE(client.kad.bootstrap().ok());
  client.kad.add_address(servers[0]->id(), servers[0]->address);
  auto boot = client.kad.bootstrap();
  ASSERT_TRUE(boot.ok());
  ASSERT_TRUE(run_until([&] { return client.finished(*boot); }));
  EXPECT_NE(client.kad.routing_table().find(servers[0]->id()), nullptr);
}

TEST_F(KademliaTest, ProviderAnnouncedAtOneEndIsFoundFromTheOther) {
  make_line(4);
  const Bytes key = to_bytes("kovra/layer/default-model/1");
  auto provide = servers[3]->kad.start_providing(key);
  ASSERT_TRUE(provide.ok());
  ASSERT_TRUE(run_until([&] { return servers[3]->finished(*provide); }));
  const auto provided = std::get<result::StartProviding>(servers[3]->progress(*provide).back().result);
  EXPECT_TRUE(provided.error.empty()) << provided.error;
  EXPECT_EQ(provided.key, key);

  Node client(io, Mode::kClient);
  client.kad.add_address(servers[0]->id(), servers[0]->address);
  const QueryId q = client.kad.get_providers(key);
  ASSERT_TRUE(run_until([&] { return client.finished(q); }));
  const auto steps = client.progress(q);
  std::set<PeerId> found;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].step.count, i + 1);
    EXPECT_EQ(steps[i].step.last, i + 1 == steps.size());
    const auto& r = std::get<result::GetProviders>(steps[i].result);
    EXPECT_TRUE(r.error.empty()) << r.error;
    for (const auto& p : r.providers) EXPECT_TRUE(found.insert(p).second) << "provider reported twice";
  }
  EXPECT_EQ(found, std::set<PeerId>{servers[3]->id()});
  EXPECT_TRUE(std::get<result::GetProviders>(steps.back().result).providers.empty());
}

TEST_F(KademliaTest, RecordPutOnOneNodeIsReadFromAnother) {
  make_line(3);
  const Bytes key = to_bytes("some record"), value = to_bytes("its value");
  auto put = servers[0]->kad.put_record(key, value);
  ASSERT_TRUE(put.ok());
  ASSERT_TRUE(run_until([&] { return servers[0]->finished(*put); }));
  EXPECT_EQ(std::get<result::PutRecord>(servers[0]->progress(*put).back().result).stored_at, 2u);

  Node client(io, Mode::kClient);
  client.kad.add_address(servers[2]->id(), servers[2]->address);
  const QueryId q = client.kad.get_record(key);
  ASSERT_TRUE(run_until([&] { return client.finished(q); }));
  const auto r = std::get<result::GetRecord>(client.progress(q).back().result);
  ASSERT_TRUE(r.value.has_value()) << r.error;
  EXPECT_EQ(*r.value, value);
}

TEST_F(KademliaTest, OperationsThatFailAtOnce) {
  Config one_key;
  one_key.store.max_provided_keys = 1;
  Node node(io, Mode::kServer, one_key);
  EXPECT_FALSE(node.kad.bootstrap().ok());
  EXPECT_TRUE(node.kad.start_providing(to_bytes("first")).ok());
  EXPECT_FALSE(node.kad.start_providing(to_bytes("second")).ok());
  // The same key again only refreshes the record.
  EXPECT_TRUE(node.kad.start_providing(to_bytes("first")).ok());
  EXPECT_FALSE(node.kad.put_record(to_bytes("k"), Bytes(one_key.store.max_value_bytes + 1)).ok());
  // An address whose /p2p/ names someone else is not taken.
  Node other(io, Mode::kServer);
  EXPECT_TRUE(std::holds_alternative<routing_update::Refused>(
      node.kad.add_address(other.id(), node.address.with_peer_id(node.id()))));
  EXPECT_TRUE(node.kad.routing_table().empty());
}

TEST_F(KademliaTest, ProvidingWithNobodyToTellEndsInAnErrorStep) {
  Node node(io, Mode::kServer);
  auto q = node.kad.start_providing(to_bytes("lonely"));
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(run_until([&] { return node.finished(*q); }));
  EXPECT_FALSE(std::get<result::StartProviding>(node.progress(*q).back().result).error.empty());
  // Our own record is still there, and found locally.
  const QueryId g = node.kad.get_providers(to_bytes("lonely"));
  ASSERT_TRUE(run_until([&] { return node.finished(g); }));
  EXPECT_EQ(std::get<result::GetProviders>(node.progress(g).front().result).providers,
            std::vector<PeerId>{node.id()});
}

TEST_F(KademliaTest, BootstrapFillsTheTableAndReportsEachLookup) {
  make_line(4);
  Node client(io, Mode::kClient);
  client.kad.add_address(servers[0]->id(), servers[0]->address);
  auto q = client.kad.bootstrap();
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(run_until([&] { return client.finished(*q); }));
  const auto steps = client.progress(*q);
  const auto first = std::get<result::Bootstrap>(steps.front().result);
  EXPECT_EQ(first.peer, client.id());
  for (const auto& s : steps) EXPECT_TRUE(std::get<result::Bootstrap>(s.result).error.empty());
  EXPECT_EQ(std::get<result::Bootstrap>(steps.back().result).remaining, 0u);
  EXPECT_EQ(client.kad.routing_table().size(), servers.size());
}

TEST_F(KademliaTest, ClientModeRefusesInboundStreamsUntilTheModeChanges) {
  Node server(io, Mode::kServer);
  Node client(io, Mode::kClient);
  auto has_kad = [](const Node& n) {
    const auto p = n.swarm.supported_protocols();
    return std::find(p.begin(), p.end(), std::string(kProtocolId)) != p.end();
  };
  EXPECT_TRUE(has_kad(server));
  EXPECT_FALSE(has_kad(client));

  server.kad.add_address(client.id(), client.address);
  QueryId q = server.kad.get_closest_peers(to_bytes("x"));
  ASSERT_TRUE(run_until([&] { return server.finished(q); }));
  EXPECT_TRUE(std::get<result::GetClosestPeers>(server.progress(q).back().result).peers.empty());
  EXPECT_TRUE(client.of_kind<events::InboundRequestServed>().empty());

  client.kad.set_mode(Mode::kServer);
  EXPECT_TRUE(has_kad(client));
  q = server.kad.get_closest_peers(to_bytes("x"));
  ASSERT_TRUE(run_until([&] { return server.finished(q); }));
  EXPECT_EQ(std::get<result::GetClosestPeers>(server.progress(q).back().result).peers,
            std::vector<PeerId>{client.id()});
  const auto served = client.of_kind<events::InboundRequestServed>();
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served.back().request.from, server.id());
  EXPECT_EQ(served.back().request.type, MessageType::kFindNode);
}

TEST_F(KademliaTest, AutomaticModeServesOnceAnExternalAddressIsConfirmed) {
  Node node(io, std::nullopt);
  EXPECT_EQ(node.kad.mode(), Mode::kClient);
  const Multiaddr external = *Multiaddr::parse("/ip4/192.0.2.7/tcp/4001");
  node.kad.add_confirmed_external_address(external);
  EXPECT_EQ(node.kad.mode(), Mode::kServer);
  node.kad.remove_confirmed_external_address(external);
  EXPECT_EQ(node.kad.mode(), Mode::kClient);
  const auto changes = node.of_kind<events::ModeChanged>();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].mode, Mode::kServer);
  EXPECT_EQ(changes[1].mode, Mode::kClient);
  // A fixed mode stays whatever the addresses do.
  node.kad.set_mode(Mode::kClient);
  node.kad.add_confirmed_external_address(external);
  EXPECT_EQ(node.kad.mode(), Mode::kClient);
}

// The swarm's confirmed external addresses reach the member: it then
// offers the protocol, which identify lists through the swarm.
TEST_F(KademliaTest, SwarmExternalAddressesDriveAutomaticMode) {
  Node node(io, std::nullopt);
  auto offered = [&] {
    const auto p = node.swarm.supported_protocols();
    return std::find(p.begin(), p.end(), "/ipfs/kad/1.0.0") != p.end();
  };
  EXPECT_FALSE(offered());
  const Multiaddr external = *Multiaddr::parse("/ip4/11.77.0.10/tcp/4001");
  node.swarm.add_external_address(external);
  node.swarm.add_external_address(external);
  EXPECT_EQ(node.swarm.external_addresses(), std::vector<Multiaddr>{external});
  EXPECT_EQ(node.kad.mode(), Mode::kServer);
  EXPECT_TRUE(offered());
  node.swarm.remove_external_address(*Multiaddr::parse("/ip4/11.77.0.99/tcp/4001"));  // not held: nothing
  EXPECT_EQ(node.kad.mode(), Mode::kServer);
  node.swarm.remove_external_address(external);
  EXPECT_TRUE(node.swarm.external_addresses().empty());
  EXPECT_EQ(node.kad.mode(), Mode::kClient);
  EXPECT_FALSE(offered());
}

TEST_F(KademliaTest, UnreachablePeerFailsTheRequestWithoutStallingTheLookup) {
  make_line(2);
  // Far longer than run_until waits: only a dial failure noticed at once
  // lets the lookup finish in time.
  Config patient;
  patient.stream_timeout = std::chrono::seconds(60);
  Node client(io, Mode::kClient, patient);
  client.kad.add_address(servers[0]->id(), servers[0]->address);
  std::optional<PeerId> gone_id;
  std::optional<Multiaddr> gone_addr;
  {
    Node gone(io, Mode::kServer);
    gone_id = gone.id();
    gone_addr = gone.address;
  }
  client.kad.add_address(*gone_id, *gone_addr);
  const QueryId q = client.kad.get_closest_peers(servers[1]->id().bytes());
  ASSERT_TRUE(run_until([&] { return client.finished(q); }, std::chrono::seconds(20)));
  const auto r = std::get<result::GetClosestPeers>(client.progress(q).back().result);
  EXPECT_NE(std::find(r.peers.begin(), r.peers.end(), servers[1]->id()), r.peers.end());
  EXPECT_EQ(std::find(r.peers.begin(), r.peers.end(), *gone_id), r.peers.end());
}

// A peer that queries a server speaks the protocol, so the server takes it
// into its table, but only at an address it can be dialled at: the one the
// server dialled, or the listen address it announced. The source port of
// a connection it dialled reaches nobody and must never get in.
TEST_F(KademliaTest, ServerLearnsThePeersThatQueryItWhereTheyCanBeDialled) {
  enum class Reach { kServerDialled, kQuerierDialledWithIdentify, kQuerierDialledAnonymously };
  for (Reach reach : {Reach::kServerDialled, Reach::kQuerierDialledWithIdentify, Reach::kQuerierDialledAnonymously}) {
    SCOPED_TRACE(static_cast<int>(reach));
    const bool identified = reach == Reach::kQuerierDialledWithIdentify;
    Node server(io, Mode::kServer, {}, identified);
    Node querier(io, Mode::kClient, {}, identified);
    if (reach == Reach::kServerDialled) {
      ASSERT_TRUE(server.swarm.dial(querier.address).ok());
    } else {
      ASSERT_TRUE(querier.swarm.dial(server.address).ok());
    }
    ASSERT_TRUE(run_until([&] { return server.swarm.is_connected(querier.id()); }));
    if (identified) {
      ASSERT_TRUE(run_until([&] { return !server.identify->addresses_of_peer(querier.id()).empty(); }));
    }
    querier.kad.add_address(server.id(), server.address);
    const QueryId q = querier.kad.get_closest_peers(to_bytes("anything"));
    ASSERT_TRUE(run_until([&] { return querier.finished(q); }));
    ASSERT_FALSE(server.of_kind<events::InboundRequestServed>().empty());

    const RoutingEntry* entry = server.kad.routing_table().find(querier.id());
    if (reach == Reach::kQuerierDialledAnonymously) {
      EXPECT_EQ(entry, nullptr);
      const auto unroutable = server.of_kind<events::UnroutablePeer>();
      ASSERT_EQ(unroutable.size(), 1u);
      EXPECT_EQ(unroutable[0].peer, querier.id());
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->addresses, std::vector<Multiaddr>{querier.address});
      EXPECT_TRUE(entry->connected);
    }
    // The querier learnt the server the same way: it dialled, or was told.
    const RoutingEntry* back = querier.kad.routing_table().find(server.id());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->addresses, std::vector<Multiaddr>{server.address});
  }
}


// A peer that speaks the DHT protocol only to flood a server with
// provider announcements of its own: many keys, many addresses each, all
// on one stream, as a hostile peer can write them.
struct Flooder {
  explicit Flooder(asio::io_context& io) : swarm(io.get_executor(), Ed25519Keypair::generate()) {}

  asio::awaitable<void> announce(Multiaddr server, int keys, int addresses_each) {
    auto conn = co_await swarm.connect(server);
    if (!conn.ok()) {
      failed = true;
      co_return;
    }
    std::vector<std::string> protocols{std::string(kProtocolId)};
    auto opened = co_await swarm.open_stream(*conn, std::move(protocols));
    if (!opened.ok()) {
      failed = true;
      co_return;
    }
    PeerInfo self{swarm.local_peer_id(), {}, ConnectionType::kConnected};
    for (int i = 0; i < addresses_each; ++i) {
      self.addresses.push_back(*Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(20000 + i)));
    }
    for (int i = 0; i < keys; ++i) {
      Message m;
      m.type = MessageType::kAddProvider;
      m.key = to_bytes(swarm.local_peer_id().to_base58() + "/junk/" + std::to_string(i));
      m.provider_peers.push_back(self);
      if (!(co_await opened->stream->write_all(encode_frame(m))).ok()) {
        failed = true;
        co_return;
      }
      ++sent;
    }
    (void)co_await opened->stream->close_write();
  }

  Swarm swarm;
  int sent = 0;
  bool failed = false;
};

// Provider announcements outlive their provider's connection, so what
// keeps a flood of them from taking the server's memory is the store's
// bound in all and per provider: the flood stays within them, each record
// keeps a bounded number of addresses, and an honest provider announced
// before and one announced during the flood are both still found.
TEST_F(KademliaTest, AFloodOfProviderAnnouncementsStaysWithinTheStoreBounds) {
  Config bounded;
  bounded.store.max_remote_provider_records = 96;
  bounded.store.max_records_per_provider = 40;
  // The store's bounds are what this flood meets, not the request rate.
  bounded.inbound_rates.per_peer.capacity = bounded.inbound_rates.per_address.capacity = 1u << 20;
  Node server(io, Mode::kServer, bounded);
  Node early(io, Mode::kServer), late(io, Mode::kServer);
  for (Node* n : {&early, &late}) n->kad.add_address(server.id(), server.address);
  const Bytes early_key = to_bytes("kovra/layer/default-model/3"), late_key = to_bytes("kovra/layer/default-model/4");
  auto provided = early.kad.start_providing(early_key);
  ASSERT_TRUE(provided.ok());
  ASSERT_TRUE(run_until([&] { return early.finished(*provided); }));

  constexpr int kKeys = 300, kAddresses = 100;
  std::vector<std::unique_ptr<Flooder>> flood;
  for (int i = 0; i < 4; ++i) {
    flood.push_back(std::make_unique<Flooder>(io));
    asio::co_spawn(io, flood.back()->announce(server.address.with_peer_id(server.id()), kKeys, kAddresses),
                   asio::detached);
  }
  ASSERT_TRUE(run_until([&] { return flood[0]->sent >= kKeys / 2; }, std::chrono::seconds(60)));
  provided = late.kad.start_providing(late_key);
  ASSERT_TRUE(provided.ok());
  ASSERT_TRUE(run_until([&] { return late.finished(*provided); }));
  auto served = [&] { return server.of_kind<events::InboundRequestServed>().size(); };
  ASSERT_TRUE(run_until([&] { return served() >= 4 * kKeys + 2; }, std::chrono::seconds(120))) << served();
  for (const auto& f : flood) EXPECT_FALSE(f->failed);

  const MemoryStore& store = server.kad.store();
  const ProviderUsage all = store.provider_usage();
  EXPECT_LE(all.records, bounded.store.max_remote_provider_records);
  EXPECT_LE(all.bytes, bounded.store.max_remote_provider_bytes);
  for (const auto& f : flood) {
    const PeerId id = f->swarm.local_peer_id();
    EXPECT_LE(store.provider_usage_of(id).records, bounded.store.max_records_per_provider);
    const auto kept = store.providers(to_bytes(id.to_base58() + "/junk/0"));
    for (const auto& r : kept) EXPECT_LE(r.addresses.size(), bounded.store.max_addresses_per_provider);
  }

  // Both honest providers are still found by a client asking the server.
  Node client(io, Mode::kClient);
  client.kad.add_address(server.id(), server.address);
  for (const auto& [key, who] : {std::pair{early_key, early.id()}, std::pair{late_key, late.id()}}) {
    const QueryId q = client.kad.get_providers(key);
    ASSERT_TRUE(run_until([&] { return client.finished(q); }));
    std::set<PeerId> found;
    for (const auto& step : client.progress(q)) {
      for (const auto& p : std::get<result::GetProviders>(step.result).providers) found.insert(p);
    }
    EXPECT_EQ(found, std::set<PeerId>{who});
  }
}

// A source that asks faster than its rate has its stream reset at the
// first request past it: by its peer id, or, when it spreads its requests
// over made-up peer ids on one address, by that address. Nothing past the
// bucket is served, and a peer on another address is still answered.
TEST_F(KademliaTest, RequestsPastASourcesRateResetItsStreamAndSpareOtherSources) {
  struct Case {
    const char* what;
    std::uint32_t per_peer, per_address;
    int flooders;
    std::size_t served;
  };
  const Case cases[] = {
      {"one peer id past its own rate", 10, 1000, 1, 10},
      {"made-up peer ids past their address's rate", 1000, 25, 4, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    config.inbound_rates.per_peer = {c.per_peer, std::chrono::hours(1)};
    config.inbound_rates.per_address = {c.per_address, std::chrono::hours(1)};
    Node server(io, Mode::kServer, config);
    // More than a stream's window holds, so a writer sees the reset.
    constexpr int kKeys = 2'000, kAddresses = 100;
    std::vector<std::unique_ptr<Flooder>> flood;
    std::set<PeerId> flooders;
    for (int i = 0; i < c.flooders; ++i) {
      flood.push_back(std::make_unique<Flooder>(io));
      ASSERT_TRUE(flood.back()->swarm.listen(*Multiaddr::parse("/ip4/127.0.0.2/tcp/0")).ok());
      flooders.insert(flood.back()->swarm.local_peer_id());
      asio::co_spawn(io, flood.back()->announce(server.address.with_peer_id(server.id()), kKeys, kAddresses),
                     asio::detached);
    }
    ASSERT_TRUE(run_until([&] {
      return std::all_of(flood.begin(), flood.end(), [](const auto& f) { return f->failed; });
    }, std::chrono::seconds(60)));
    std::size_t served = 0;
    for (const auto& e : server.of_kind<events::InboundRequestServed>()) served += flooders.count(e.request.from);
    EXPECT_EQ(served, c.served);

    Node client(io, Mode::kClient);
    client.kad.add_address(server.id(), server.address);
    const QueryId q = client.kad.get_providers(to_bytes("kovra/layer/default-model/3"));
    ASSERT_TRUE(run_until([&] { return client.finished(q); }));
    std::size_t answered = 0;
    for (const auto& e : server.of_kind<events::InboundRequestServed>()) answered += e.request.from == client.id();
    EXPECT_GE(answered, 1u);
  }
}

// Announcements written back to back on one stream are served one per
// turn of the event loop: other work on it (here a task that posts itself
// again each time it runs) comes round between any two of them, however
// many the server has read at once.
TEST_F(KademliaTest, AStreamsBackloggedRequestsAreServedATurnAtATime) {
  Config unlimited;
  unlimited.inbound_rates.per_peer.capacity = unlimited.inbound_rates.per_address.capacity = 1u << 20;
  Node server(io, Mode::kServer, unlimited);
  Flooder flood(io);
  constexpr int kKeys = 600, kAddresses = 100;
  asio::co_spawn(io, flood.announce(server.address.with_peer_id(server.id()), kKeys, kAddresses), asio::detached);
  std::size_t served = 0, most_in_one_turn = 0;
  bool stop = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!stop) {
          std::size_t now = 0;
          while (auto e = server.kad.poll()) now += std::holds_alternative<events::InboundRequestServed>(*e);
          served += now;
          most_in_one_turn = std::max(most_in_one_turn, now);
          co_await asio::post(io, asio::use_awaitable);
        }
      },
      asio::detached);
  ASSERT_TRUE(run_until([&] { return served >= static_cast<std::size_t>(kKeys) || flood.failed; },
                        std::chrono::seconds(60)))
      << served;
  stop = true;
  EXPECT_FALSE(flood.failed);
  EXPECT_LE(most_in_one_turn, 2u);
}

}  // namespace kademlia_test
}  // namespace kovra::p2p::kad
