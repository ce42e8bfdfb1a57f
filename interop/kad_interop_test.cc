// Our Kademlia DHT against unmodified js-libp2p DHT servers (kad_peer.mjs)
// over loopback TCP.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <set>

#include "core/hex.h"
#include "js_peer.h"
#include "p2p/identify/identify.h"
#include "p2p/kad/kademlia.h"
#include "p2p/ping/ping.h"

namespace kovra::interop {
namespace {

using namespace kovra::p2p;

// One of our DHT nodes as the tests drive it: a swarm with Kademlia, identify and ping attached,
// listening on loopback. Nothing here runs by itself. The caller runs the io_context, and the
// query helpers below drain the event queues before they look at what has arrived.
struct OurNode {
  OurNode(asio::io_context& io, kad::Mode mode)
      : swarm(io.get_executor(), Ed25519Keypair::generate()), kad(swarm, config(mode)), identify(swarm), ping(swarm) {
    swarm.add_behaviour(kad);
    swarm.add_behaviour(identify);
    swarm.add_behaviour(ping);
    // Port 0 has the system pick a free port, so several nodes can live in one process. The real
    // port is known only after listening, hence the read-back on the next line.
    EXPECT_TRUE(swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
    address = swarm.listen_addresses().front().with_peer_id(swarm.local_peer_id());
  }
  static kad::Config config(kad::Mode mode) {
    kad::Config c;
    c.mode = mode;
    return c;
  }
  // Kademlia events are moved into the events member, because a poll takes each one off its queue
  // for good. Events of the swarm, identify and ping are taken and dropped.
  void drain() {
    while (auto e = kad.poll()) events.push_back(std::move(*e));
    while (swarm.poll_event()) {
    }
    while (identify.poll()) {
    }
    while (ping.poll()) {
    }
  }
  // Rescans the whole kept history, so repeated calls for one id return the earlier steps again,
  // in arrival order, plus any new ones.
  std::vector<kad::events::OutboundQueryProgressed> progress(kad::QueryId id) {
    drain();
    std::vector<kad::events::OutboundQueryProgressed> out;
    for (const auto& e : events) {
      if (auto* p = std::get_if<kad::events::OutboundQueryProgressed>(&e); p && p->id == id) out.push_back(*p);
    }
    return out;
  }
  // False also while the query has produced no event yet. After true, progress(id) is not empty
  // and its back() is the closing step, which the tests rely on.
  bool finished(kad::QueryId id) {
    auto p = progress(id);
    return !p.empty() && p.back().step.last;
  }
  // Covers every request served since the node was made, not just those since the last call.
  std::vector<kad::InboundRequest> served() {
    drain();
    std::vector<kad::InboundRequest> out;
    for (const auto& e : events) {
      if (auto* s = std::get_if<kad::events::InboundRequestServed>(&e)) out.push_back(s->request);
    }
    return out;
  }
  const PeerId& id() const { return swarm.local_peer_id(); }

  // Declared before the behaviours because they are constructed from it; members are also
  // destroyed in reverse, so it outlives them.
  Swarm swarm;
  kad::Kademlia kad;
  identify::Identify identify;
  ping::Ping ping;
  Multiaddr address;
  std::vector<kad::Event> events;
};

class KadInterop : public ::testing::Test {
 protected:
  // A js DHT server; the test skips when js-libp2p is not installed.
  JsPeer* js_server() {
    auto p = std::make_unique<JsPeer>(io, std::vector<std::string>{"node", "--no-warnings", "kad_peer.mjs"});
    // A peer that did not start is destroyed here and never enters js, so TearDown sends exit only
    // to started ones.
    if (!p->started()) return nullptr;
    js.push_back(std::move(p));
    return js.back().get();
  }
  void TearDown() override {
    // Runs after the test body's locals, our nodes among them, are gone. The answer is ignored,
    // and a silent peer costs at most five seconds.
    for (auto& p : js) (void)p->call({{"cmd", "exit"}}, std::chrono::seconds(5));
    js.clear();
  }
  // Alternates the predicate with 5 ms slices of io, on the calling thread. done runs many times,
  // so it must be repeatable, and it is evaluated once more at the end so that success in the last
  // slice still counts.
  template <typename F>
  bool run_until(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
    return done();
  }
  // b dials a; returns once each has the other in its routing table, as a
  // query answered by either must already name the other.
  void link(JsPeer& a, JsPeer& b) {
    auto r = b.call({{"cmd", "dial"}, {"addr", a.address("tcp")}});
    ASSERT_TRUE(r && r->at("ok").as_bool()) << (r ? json::serialize(*r) : "no answer");
    // Adding is checked in each direction on its own: first b reports a, then a reports b, with up
    // to 60 s for either.
    for (auto [self, other] : {std::pair{&b, &a}, std::pair{&a, &b}}) {
      ASSERT_TRUE(self->wait_event([&](const json::object& e) {
        return e.at("event") == "routing_add" && e.at("peer").as_string() == other->peer_id();
      }, std::chrono::seconds(60))) << self->peer_id() << " never added " << other->peer_id();
    }
  }
  static PeerId id_of(const JsPeer& p) { return *PeerId::parse(p.peer_id()); }
  static Multiaddr addr_of(const JsPeer& p) { return *Multiaddr::parse(p.address("tcp")); }
  // The multihash under which js keys a text key on the wire.
  static Bytes js_key(JsPeer& p, const std::string& key) {
    // Asking js for the multihash means both sides use the same key bytes without the test
    // repeating js's derivation.
    auto r = p.call({{"cmd", "key"}, {"key", key}});
    EXPECT_TRUE(r && r->at("ok").as_bool());
    return *kovra::hex_decode(std::string(r->at("multihash").as_string()));
  }

  asio::io_context io;
  std::vector<std::unique_ptr<JsPeer>> js;
};

// A macro rather than a function because GTEST_SKIP returns from the function it stands in, which
// has to be the test body. The reference stays valid when more peers are started: js holds
// unique_ptrs, so growing the vector does not move the peers.
#define JS_OR_SKIP(var)                                                            \
  JsPeer* var##_peer = js_server();                                                \
  if (!var##_peer) GTEST_SKIP() << "interop/node_modules missing (run npm ci in interop/)"; \
  JsPeer& var = *var##_peer;

TEST_F(KadInterop, OurClientFindsAPeerThroughAChainOfJsServers) {
  JS_OR_SKIP(a);
  JS_OR_SKIP(b);
  JS_OR_SKIP(c);
  link(a, b);
  link(b, c);
  OurNode client(io, kad::Mode::kClient);
  // The client starts out knowing only a, while c is linked only to b, so the lookup has to go
  // from a to b to c.
  client.kad.add_address(id_of(a), addr_of(a));
  const auto q = client.kad.get_closest_peers(id_of(c).bytes());
  ASSERT_TRUE(run_until([&] { return client.finished(q); }));
  const auto r = std::get<kad::result::GetClosestPeers>(client.progress(q).back().result);
  EXPECT_TRUE(r.error.empty()) << r.error;
  EXPECT_NE(std::find(r.peers.begin(), r.peers.end(), id_of(c)), r.peers.end());
  // c was never named to us: it came from the js servers' answers.
  for (const JsPeer* p : {&a, &b, &c}) {
    EXPECT_NE(client.kad.routing_table().find(id_of(*p)), nullptr) << p->peer_id();
  }
}

TEST_F(KadInterop, ProviderRecordsTravelBothWays) {
  JS_OR_SKIP(a);
  JS_OR_SKIP(b);
  link(a, b);

  // js provides, we look it up.
  auto provided = a.call({{"cmd", "provide"}, {"key", "layer provided by js"}}, std::chrono::seconds(40));
  ASSERT_TRUE(provided && provided->at("ok").as_bool()) << (provided ? json::serialize(*provided) : "no answer");
  OurNode ours(io, kad::Mode::kClient);
  // Only b is named to us although a is the provider, so the answer has to come by way of b.
  ours.kad.add_address(id_of(b), addr_of(b));
  const auto q = ours.kad.get_providers(js_key(a, "layer provided by js"));
  ASSERT_TRUE(run_until([&] { return ours.finished(q); }));
  // Compared by their text, as the other lookups here are.
  std::set<std::string> found;
  // Providers may be spread over several steps, so the set joins them all and absorbs repeats.
  for (const auto& step : ours.progress(q)) {
    const auto& r = std::get<kad::result::GetProviders>(step.result);
    EXPECT_TRUE(r.error.empty()) << r.error;
    for (const PeerId& provider : r.providers) found.insert(provider.to_base58());
  }
  EXPECT_EQ(found, std::set<std::string>{a.peer_id()});

  // We provide, js looks it up.
  auto mine = ours.kad.start_providing(js_key(a, "layer provided by us"));
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  // The announcement must be finished before js searches, or the lookup could run ahead of the
  // record.
  ASSERT_TRUE(run_until([&] { return ours.finished(*mine); }));
  const auto r = std::get<kad::result::StartProviding>(ours.progress(*mine).back().result);
  EXPECT_TRUE(r.error.empty()) << r.error;
  auto looked = a.call({{"cmd", "find_providers"}, {"key", "layer provided by us"}}, std::chrono::seconds(40));
  ASSERT_TRUE(looked && looked->at("ok").as_bool()) << (looked ? json::serialize(*looked) : "no answer");
  std::set<std::string> providers;
  for (const auto& p : looked->at("providers").as_array()) providers.insert(std::string(p.as_string()));
  EXPECT_EQ(providers, std::set<std::string>{ours.id().to_base58()});
}

TEST_F(KadInterop, OurServerIsInJsTablesAndAnswersJsQueries) {
  JS_OR_SKIP(a);
  OurNode server(io, kad::Mode::kServer);
  // A second node of ours that only our server knows about.
  OurNode hidden(io, kad::Mode::kServer);
  server.kad.add_address(hidden.id(), hidden.address);

  auto r = a.call({{"cmd", "dial"}, {"addr", server.address.to_string()}});
  ASSERT_TRUE(r && r->at("ok").as_bool()) << (r ? json::serialize(*r) : "no answer");
  // js adds us once identify shows the protocol and we answer its ping.
  ASSERT_TRUE(a.wait_event([&](const json::object& e) {
    return e.at("event") == "routing_add" && e.at("peer").as_string() == server.id().to_base58();
  }, std::chrono::seconds(60))) << json::serialize(*a.call({{"cmd", "routing_table"}}));

  auto closest = a.call({{"cmd", "closest_peers"}, {"peer", hidden.id().to_base58()}}, std::chrono::seconds(40));
  ASSERT_TRUE(closest && closest->at("ok").as_bool()) << (closest ? json::serialize(*closest) : "no answer");
  std::set<std::string> peers;
  for (const auto& p : closest->at("peers").as_array()) peers.insert(std::string(p.as_string()));
  EXPECT_TRUE(peers.count(hidden.id().to_base58())) << json::serialize(*closest);
  // The peer list alone does not show who was asked; this checks that a FIND_NODE from a really
  // reached our server.
  bool asked = false;
  for (const auto& req : server.served()) asked |= req.from == id_of(a) && req.type == kad::MessageType::kFindNode;
  EXPECT_TRUE(asked);

  // js stores its provider record with us and reads ours from us.
  ASSERT_TRUE(server.kad.start_providing(js_key(a, "served by us")).ok());
  auto provided = a.call({{"cmd", "provide"}, {"key", "provided to us"}}, std::chrono::seconds(40));
  ASSERT_TRUE(provided && provided->at("ok").as_bool());
  // The record is awaited in our own store, for up to 30 s, which also makes front() below valid.
  ASSERT_TRUE(run_until([&] { return !server.kad.store().providers(js_key(a, "provided to us")).empty(); }));
  EXPECT_EQ(server.kad.store().providers(js_key(a, "provided to us")).front().provider, id_of(a));
  auto looked = a.call({{"cmd", "find_providers"}, {"key", "served by us"}}, std::chrono::seconds(40));
  ASSERT_TRUE(looked && looked->at("ok").as_bool());
  std::set<std::string> providers;
  for (const auto& p : looked->at("providers").as_array()) providers.insert(std::string(p.as_string()));
  // Only membership is checked, so further providers in the answer would not fail the test.
  EXPECT_TRUE(providers.count(server.id().to_base58()));
}

}  // namespace
}  // namespace kovra::interop
