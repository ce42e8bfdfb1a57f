// RPCs too big for one turn of the event loop: the router handles a slice
// of their entries per call and the rest in resume(), with the outcome of
// handling each RPC whole, in order, and other peers served in between.

#include <gtest/gtest.h>

#include <limits>

#include "p2p/gossipsub/message.h"
#include "p2p/gossipsub/router.h"
#include "p2p/gossipsub/test_network.h"

namespace kovra::p2p::gossipsub {
namespace deferred_work_test {

using testing::key_of;
const std::string kTopic = "kovra-ledger-tx";

std::string text_of(std::size_t i, std::size_t length) {
  std::string s = std::to_string(i) + "-";
  s.resize(std::max(length, s.size()), 'x');
  return s;
}

pb::RPC subscriptions(std::size_t first, std::size_t count, bool subscribe = true) {
  pb::RPC rpc;
  for (std::size_t i = first; i < first + count; ++i) {
    auto* sub = rpc.add_subscriptions();
    sub->set_subscribe(subscribe);
    sub->set_topic_id(i == 0 ? kTopic : text_of(i, 20));
  }
  return rpc;
}

pb::RPC ihaves(std::size_t lists, std::size_t ids, std::size_t first = 0) {
  pb::RPC rpc;
  for (std::size_t l = 0; l < lists; ++l) {
    auto* ihave = rpc.mutable_control()->add_ihave();
    ihave->set_topic_id(kTopic);
    for (std::size_t i = 0; i < ids; ++i) {
      const std::size_t n = first + l * ids + i;
      // Every seventh too long to name a message, every fifth listed twice.
      ihave->add_message_ids(text_of(n % 5 == 0 ? n - 1 : n, n % 7 == 0 ? kMaxMessageIdLength + 1 : 60));
    }
  }
  return rpc;
}

// One router following kTopic, with an honest peer in its mesh and the
// peer that sends the RPCs under test.
struct Node {
  explicit Node(std::size_t per_turn, std::size_t max_promises = PeerStateLimits{}.max_iwant_promises)
      : router(key_of(1), config(per_turn, max_promises), 7, 1, 1'000) {
    router.add_peer(honest, Version::kV12, true);
    router.add_peer(sender, Version::kV12, false);
    router.subscribe(kTopic, now);
    pb::RPC joined = subscriptions(0, 1);
    router.handle_rpc(honest, joined, now);
    // What IWANTs can be served: messages of our own.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(router.publish(kTopic, as_bytes("ours"), now).ok());
  }
  static Config config(std::size_t per_turn, std::size_t max_promises) {
    Config c;
    c.control_entries_per_turn = per_turn;
    c.peer_state.max_iwant_promises = max_promises;
    return c;
  }
  // Everything sent so far, by recipient and kind, each in the order
  // sent, and every event in order. How it was cut into RPCs is left out:
  // a sliced RPC's answers go out slice by slice.
  using Record = std::map<std::string, std::vector<std::string>>;
  Record drain() {
    Record out;
    while (auto o = router.poll_outbound()) {
      const pb::RPC rpc = o->to_rpc();
      const std::string to = o->peer == honest ? "honest " : "sender ";
      for (const auto& s : rpc.subscriptions()) out[to + "sub"].push_back(s.topic_id());
      for (const auto& m : rpc.publish()) out[to + "msg"].push_back(m.seqno());
      const auto& c = rpc.control();
      for (const auto& i : c.ihave()) {
        for (const auto& id : i.message_ids()) out[to + "ihave"].push_back(id);
      }
      for (const auto& w : c.iwant()) {
        std::string ids;
        for (const auto& id : w.message_ids()) ids += id + ",";
        out[to + "iwant"].push_back(ids);
      }
      for (const auto& g : c.graft()) out[to + "graft"].push_back(g.topic_id());
      for (const auto& p : c.prune()) out[to + "prune"].push_back(p.topic_id() + " " + std::to_string(p.backoff()));
      for (const auto& d : c.idontwant()) out[to + "idontwant"].push_back(std::to_string(d.message_ids_size()));
    }
    while (auto e = router.poll_event()) {
      if (auto* s = std::get_if<PeerSubscribed>(&*e)) out["event"].push_back("subscribed " + s->topic);
      if (auto* u = std::get_if<PeerUnsubscribed>(&*e)) out["event"].push_back("unsubscribed " + u->topic);
      if (auto* m = std::get_if<ReceivedMessage>(&*e)) out["event"].push_back("message " + m->message_id);
    }
    return out;
  }
  // Hands the sender's RPCs over, then resumes until nothing is left;
  // returns how many resume() calls that took.
  std::size_t take(const std::vector<pb::RPC>& rpcs) {
    for (const auto& rpc : rpcs) router.handle_rpc(sender, rpc, now);
    std::size_t calls = 0;
    while (router.resume(now)) ++calls;
    return calls;
  }

  std::uint64_t now = 1'000;
  PeerId honest = PeerId::from_public_key(key_of(2).public_key());
  PeerId sender = PeerId::from_public_key(key_of(3).public_key());
  Router router;
};

struct Case {
  const char* name;
  std::function<std::vector<pb::RPC>(const Node&)> rpcs;
};

std::vector<Case> cases() {
  return {
      {"ihave_of_5000_ids", [](const Node&) { return std::vector<pb::RPC>{ihaves(1, 5'000)}; }},
      {"ten_ihaves_then_more_in_the_next_rpc",
       [](const Node&) { return std::vector<pb::RPC>{ihaves(10, 2'000), ihaves(2, 3'000, 50'000)}; }},
      {"subscriptions_past_the_bound_then_leaving_some",
       [](const Node&) {
         pb::RPC leave = subscriptions(1, 600, false);
         *leave.add_subscriptions() = subscriptions(0, 1).subscriptions(0);
         return std::vector<pb::RPC>{subscriptions(1, 3'000), leave};
       }},
      {"grafts_and_prunes_of_ours_among_others",
       [](const Node&) {
         pb::RPC rpc;
         auto* c = rpc.mutable_control();
         for (std::size_t i = 0; i < 1'500; ++i) c->add_graft()->set_topic_id(i == 1'200 ? kTopic : text_of(i, 30));
         for (std::size_t i = 0; i < 1'500; ++i) {
           auto* p = c->add_prune();
           p->set_topic_id(i == 1'400 ? kTopic : text_of(i, 30));
           p->set_backoff(30);
         }
         return std::vector<pb::RPC>{subscriptions(0, 1), rpc};
       }},
      {"iwants_and_idontwants",
       [](const Node& n) {
         pb::RPC rpc;
         auto* c = rpc.mutable_control();
         auto* w = c->add_iwant();
         for (std::size_t i = 0; i < 2'500; ++i) {
           w->add_message_ids(i % 1'000 == 0 ? message_id(n.router.local_peer_id(), 1 + i / 1'000) : text_of(i, 60));
         }
         for (int d = 0; d < 2; ++d) {
           auto* dw = c->add_idontwant();
           for (std::size_t i = 0; i < 1'800; ++i) dw->add_message_ids(text_of(i + 1'800 * d, 50));
         }
         return std::vector<pb::RPC>{rpc};
       }},
      {"messages_among_control",
       [](const Node& n) {
         pb::RPC rpc = subscriptions(1, 1'200);
         const Ed25519Keypair key = key_of(3);
         for (std::uint64_t s = 1; s <= 5; ++s) *rpc.add_publish() = sign_message(key, n.sender, kTopic, as_bytes("m"), s);
         *rpc.mutable_control() = ihaves(1, 1'500).control();
         return std::vector<pb::RPC>{rpc};
       }},
  };
}

// Whatever the RPCs, handling them in slices sends, emits and keeps what
// handling each whole does.
TEST(DeferredWork, SlicesAddUpToTheWholeRpc) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Node whole(std::numeric_limits<std::size_t>::max()), sliced(1'000);
    ASSERT_EQ(whole.drain(), sliced.drain());
    EXPECT_EQ(whole.take(c.rpcs(whole)), 0u);
    EXPECT_GT(sliced.take(c.rpcs(sliced)), 0u) << "nothing was left for later";
    EXPECT_EQ(whole.drain(), sliced.drain());
    EXPECT_EQ(whole.router.peer_topics(whole.sender), sliced.router.peer_topics(sliced.sender));
    EXPECT_EQ(whole.router.mesh_peers(kTopic), sliced.router.mesh_peers(kTopic));
    const PeerStateSizes a = whole.router.peer_state_sizes(), b = sliced.router.peer_state_sizes();
    EXPECT_EQ(a.subscriptions, b.subscriptions);
    EXPECT_EQ(a.backoffs, b.backoffs);
    EXPECT_EQ(a.idontwant_ids, b.idontwant_ids);
    EXPECT_EQ(a.iwant_promises, b.iwant_promises);
    EXPECT_FALSE(sliced.router.has_deferred());
  }
}

// While one peer's big RPC waits, another peer's message is delivered and
// relayed at once, and the big one's later RPCs wait behind it.
TEST(DeferredWork, OtherPeersAreServedBetweenSlices) {
  Node node(1'000);
  node.drain();
  pb::RPC big = ihaves(1, 5'000);
  *big.mutable_subscriptions() = subscriptions(1, 900).subscriptions();
  node.router.handle_rpc(node.sender, big, node.now);
  node.router.handle_rpc(node.sender, subscriptions(0, 1), node.now);
  ASSERT_TRUE(node.router.has_deferred(node.sender));
  EXPECT_FALSE(node.router.has_deferred(node.honest));

  pb::RPC honest;
  const pb::Message m = sign_message(key_of(2), node.honest, kTopic, as_bytes("between"), 1);
  *honest.add_publish() = m;
  node.router.handle_rpc(node.honest, honest, node.now);
  auto between = node.drain();
  EXPECT_EQ(std::count(between["event"].begin(), between["event"].end(), "message " + message_id(node.honest, 1)), 1);
  EXPECT_TRUE(between["sender iwant"].empty()) << "answered before it was read through";
  const auto topics_between = node.router.peer_topics(node.sender);
  EXPECT_EQ(std::count(topics_between.begin(), topics_between.end(), kTopic), 0)
      << "a later RPC was handled before the one it follows";

  // 5,000 ids and 900 subscriptions, 1,000 entries a call.
  std::size_t calls = 0;
  while (node.router.resume(node.now)) ++calls;
  ++calls;
  EXPECT_GE(calls, 5u);
  auto after = node.drain();
  EXPECT_EQ(after["sender iwant"].size(), 1u) << "one IHAVE earns one IWANT, however many turns it took";
  const auto topics = node.router.peer_topics(node.sender);
  EXPECT_EQ(topics.size(), 901u);
  EXPECT_NE(std::find(topics.begin(), topics.end(), kTopic), topics.end());
}

// A peer that leaves takes what it left for later with it.
TEST(DeferredWork, APeerThatLeavesTakesItsDeferredWork) {
  Node node(1'000);
  node.router.handle_rpc(node.sender, ihaves(3, 5'000), node.now);
  ASSERT_TRUE(node.router.has_deferred());
  node.router.remove_peer(node.sender);
  EXPECT_FALSE(node.router.has_deferred());
  EXPECT_FALSE(node.router.resume(node.now));
  EXPECT_EQ(node.router.peer_state_sizes().iwant_promises, 0u);
}

// The promises an IHAVE settled on are made over several turns; until
// made they hold their room in the bound against other peers' IHAVEs, and
// a peer that leaves meanwhile gives back all of it.
TEST(DeferredWork, PromisesMadeOverTurnsHoldTheirRoomUntilThePeerLeaves) {
  Node node(1'000, 5'000);
  node.drain();
  pb::RPC big;
  auto* ihave = big.mutable_control()->add_ihave();
  ihave->set_topic_id(kTopic);
  for (std::size_t i = 0; i < 5'000; ++i) ihave->add_message_ids(text_of(i, 60));
  node.router.handle_rpc(node.sender, big, node.now);
  // 1 + 5,000 entries looked through, then 1,000 of the 5,000 promises.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(node.router.resume(node.now));
  const std::size_t made = node.router.peer_state_sizes().iwant_promises;
  EXPECT_GT(made, 0u);
  EXPECT_LT(made, 5'000u);

  pb::RPC other;
  auto* offer = other.mutable_control()->add_ihave();
  offer->set_topic_id(kTopic);
  for (std::size_t i = 0; i < 100; ++i) offer->add_message_ids(text_of(10'000 + i, 60));
  node.router.handle_rpc(node.honest, other, node.now);
  while (node.router.resume(node.now)) {
  }
  EXPECT_EQ(node.router.peer_state_sizes().iwant_promises, 5'000u);
  EXPECT_TRUE(node.drain()["honest iwant"].empty()) << "the honest peer took room already settled on";

  // Leaving half way through its asks gives back the promises made and
  // those still to make.
  node.now += Config{}.iwant_followup_ms;
  node.router.heartbeat(node.now);
  node.router.handle_rpc(node.sender, ihaves(1, 5'000, 20'000), node.now);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(node.router.resume(node.now));
  node.router.remove_peer(node.sender);
  node.drain();
  EXPECT_FALSE(node.router.has_deferred());
  EXPECT_EQ(node.router.peer_state_sizes().iwant_promises, 0u);
  pb::RPC all_of_it;
  offer = all_of_it.mutable_control()->add_ihave();
  offer->set_topic_id(kTopic);
  for (std::size_t i = 0; i < 5'000; ++i) offer->add_message_ids(text_of(40'000 + i, 60));
  node.router.handle_rpc(node.honest, all_of_it, node.now);
  while (node.router.resume(node.now)) {
  }
  const auto asked = node.drain()["honest iwant"];
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(std::count(asked[0].begin(), asked[0].end(), ','), 5'000) << "room still held for the peer that left";
}

// An id asked for is not asked of another peer while its promise runs,
// nor once its message came; a broken promise lets the next IHAVE ask
// again, and the ids asked still count against the asking peer's
// heartbeat whether or not they came.
TEST(DeferredWork, PromisesHoldAnIdUntilItsMessageOrTheirTime) {
  Node node(1'000);
  node.drain();
  const Ed25519Keypair author = key_of(4);
  const PeerId source = PeerId::from_public_key(author.public_key());
  const auto offer = [&](std::initializer_list<std::uint64_t> seqnos) {
    pb::RPC rpc;
    auto* ihave = rpc.mutable_control()->add_ihave();
    ihave->set_topic_id(kTopic);
    for (std::uint64_t s : seqnos) ihave->add_message_ids(message_id(source, s));
    return rpc;
  };
  const auto asked_of = [&](const PeerId& peer, const pb::RPC& rpc) {
    node.router.handle_rpc(peer, rpc, node.now);
    while (node.router.resume(node.now)) {
    }
    auto sent = node.drain();
    const auto& iwants = sent[peer == node.honest ? "honest iwant" : "sender iwant"];
    return iwants.empty() ? std::string() : iwants.front();
  };
  const std::string one = message_id(source, 1) + ",", two = message_id(source, 2) + ",";
  EXPECT_EQ(asked_of(node.sender, offer({1, 2, 1})), one + two);
  EXPECT_EQ(asked_of(node.honest, offer({1, 2})), "") << "asked while promised";

  pb::RPC delivery;
  *delivery.add_publish() = sign_message(author, source, kTopic, as_bytes("came"), 1);
  node.router.handle_rpc(node.sender, delivery, node.now);
  node.drain();
  EXPECT_EQ(node.router.peer_state_sizes().iwant_promises, 1u);

  node.now += Config{}.iwant_followup_ms;
  EXPECT_EQ(asked_of(node.honest, offer({1, 2})), two) << "only the id whose promise broke is asked again";

  // The sender's heartbeat is not over: what it was asked for and did not
  // send still counts, and the rest of its IWANTs are 4,998.
  pb::RPC more;
  auto* ihave = more.mutable_control()->add_ihave();
  ihave->set_topic_id(kTopic);
  for (std::size_t i = 0; i < 5'000; ++i) ihave->add_message_ids(text_of(30'000 + i, 60));
  const std::string iwant = asked_of(node.sender, more);
  EXPECT_EQ(std::count(iwant.begin(), iwant.end(), ','), 4'998);
}

}  // namespace deferred_work_test
}  // namespace kovra::p2p::gossipsub
