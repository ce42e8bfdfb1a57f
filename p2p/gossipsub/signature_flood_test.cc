// Peers that flood us with forgeries or with unique messages, over real
// streams on loopback: each pays for its own flood, and the others' gossip
// still flows.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/gossipsub/codec.h"
#include "p2p/gossipsub/crafted_peer.h"
#include "p2p/gossipsub/gossipsub.h"
#include "p2p/gossipsub/message.h"

namespace kovra::p2p::gossipsub {
namespace signature_flood_test {

const std::string kTopic = "kovra-work";

template <typename F>
bool run_until(asio::io_context& io, F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(2));
  return done();
}

Config test_config() {
  Config c;
  c.verification_threads = 1;
  c.heartbeat_initial_delay_ms = 100;
  c.heartbeat_interval_ms = 100;
  return c;
}

// A swarm with only the gossipsub member, listening on loopback.
struct Node {
  Node(asio::io_context& io, Config config)
      : key(Ed25519Keypair::generate()), swarm(io.get_executor(), key), gossip(swarm, key, config) {
    swarm.add_behaviour(gossip);
    EXPECT_TRUE(swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
    gossip.subscribe(kTopic);
  }
  Multiaddr address() const { return swarm.listen_addresses().at(0).with_peer_id(swarm.local_peer_id()); }
  const PeerId& id() const { return swarm.local_peer_id(); }
  void drain() {
    while (swarm.poll_event()) {
    }
    while (auto e = gossip.poll()) {
      if (auto* m = std::get_if<ReceivedMessage>(&*e)) received.push_back(std::move(*m));
    }
  }
  bool got(const std::string& id) const {
    return std::any_of(received.begin(), received.end(), [&](const auto& m) { return m.message_id == id; });
  }

  Ed25519Keypair key;
  Swarm swarm;
  Gossipsub gossip;
  std::vector<ReceivedMessage> received;
};

// A peer that writes whatever RPCs it likes on a gossipsub stream of its
// own and never runs a router.
struct RawPeer {
  explicit RawPeer(asio::io_context& io) : key(Ed25519Keypair::generate()), swarm(io.get_executor(), key) {}
  const PeerId& id() const { return swarm.local_peer_id(); }

  asio::awaitable<void> open(PeerId to) {
    std::vector<std::string> protocols = {std::string(kProtocolV11)};
    auto s = co_await swarm.open_stream(to, std::move(protocols));
    if (s.ok()) stream = s->stream;
    opened = true;
  }
  // Writes frames made by next() until it returns none or stop is set;
  // each write waits for the stream's window, so a reader that stops
  // reading holds this peer back.
  asio::awaitable<void> flood(std::function<std::optional<pb::RPC>()> next) {
    while (!stop) {
      auto rpc = next();
      if (!rpc) break;
      const Bytes frame = encode_frame(*rpc);
      if (!(co_await stream->write_all(frame)).ok()) break;
      ++rpcs_written;
    }
    done = true;
  }

  Ed25519Keypair key;
  Swarm swarm;
  std::shared_ptr<AsyncStream> stream;
  bool opened = false;
  bool stop = false;
  bool done = false;
  std::size_t rpcs_written = 0;
};

pb::Message forged(const PeerId& source, std::uint64_t seqno) {
  pb::Message m = unsigned_message(source, kTopic, as_bytes("forged " + std::to_string(seqno)), seqno);
  m.set_signature(std::string(64, static_cast<char>(seqno * 7 + 1)));
  return m;
}

class SignatureFlood : public ::testing::Test {
 protected:
  virtual Config victim_config() const { return test_config(); }
  void SetUp() override {
    victim = std::make_unique<Node>(io, victim_config());
    honest = std::make_unique<Node>(io, test_config());
    hostile = std::make_unique<RawPeer>(io);
    ASSERT_TRUE(honest->swarm.dial(victim->address()).ok());
    ASSERT_TRUE(run([&] { return victim->gossip.mesh_peers(kTopic).size() == 1 &&
                                 honest->gossip.mesh_peers(kTopic).size() == 1; }));
    ASSERT_TRUE(hostile->swarm.dial(victim->address()).ok());
    ASSERT_TRUE(run([&] { return hostile->swarm.is_connected(victim->id()); }));
    asio::co_spawn(io, hostile->open(victim->id()), asio::detached);
    ASSERT_TRUE(run([&] { return hostile->opened; }));
    ASSERT_TRUE(hostile->stream);
  }
  void TearDown() override {
    if (hostile) hostile->stop = true;
  }
  bool run(const std::function<bool()>& done) {
    return run_until(io, [&] {
      victim->drain();
      honest->drain();
      while (hostile && hostile->swarm.poll_event()) {
      }
      return done();
    });
  }

  asio::io_context io;
  std::unique_ptr<Node> victim;
  std::unique_ptr<Node> honest;
  std::unique_ptr<RawPeer> hostile;
};

// Forgeries as fast as the victim takes them, each one new: the forger's
// lane fills and its reads stop, while an honest peer's messages and the
// victim's own still get through one after another.
TEST_F(SignatureFlood, ForgeriesFillOnlyTheForgersLane) {
  const Config config = test_config();
  const PeerId claimed = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  std::uint64_t seqno = 1;
  asio::co_spawn(io, hostile->flood([&]() -> std::optional<pb::RPC> {
    pb::RPC rpc;
    for (int i = 0; i < 64; ++i) *rpc.add_publish() = forged(claimed, seqno++);
    return rpc;
  }), asio::detached);

  std::size_t hostile_peak = 0;
  std::size_t honest_peak = 0;
  std::size_t hostile_bytes_peak = 0;
  const auto sample = [&] {
    hostile_peak = std::max(hostile_peak, victim->gossip.check_backlog(hostile->id()));
    honest_peak = std::max(honest_peak, victim->gossip.check_backlog(honest->id()));
    hostile_bytes_peak = std::max(hostile_bytes_peak, victim->gossip.check_backlog_bytes(hostile->id()));
  };
  ASSERT_TRUE(run([&] { sample(); return hostile_peak >= config.max_pending_checks; }));

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    auto in = honest->gossip.publish(kTopic, as_bytes("honest " + std::to_string(i)));
    ASSERT_TRUE(in.ok()) << in.error().message();
    ASSERT_TRUE(run([&] { sample(); return victim->got(*in); })) << i;
    auto out = victim->gossip.publish(kTopic, as_bytes("ours " + std::to_string(i)));
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_TRUE(run([&] { sample(); return honest->got(*out); })) << i;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(hostile->done);  // still flooding, only held back
  EXPECT_LT(honest_peak, config.max_pending_checks / 4);
  // Past the bound by at most what one read brought.
  EXPECT_LE(hostile_peak, config.max_pending_checks + 64 * 1024 / 100);
  EXPECT_LE(hostile_bytes_peak, config.max_pending_check_bytes + 64 * 1024);
  // The forger got its burst, its lane, what one read brings, and then no
  // more checks than its budget allows.
  const auto counts = victim->gossip.signature_counts();
  const double allowed = config.failed_checks_burst + config.failed_checks_per_s * (seconds + 5) +
                         2.0 * static_cast<double>(config.max_pending_checks) + 2'000;
  EXPECT_LT(static_cast<double>(counts.verified), allowed) << seconds << " s";
}

// The same forgery sent again is refused by its digest, not checked again.
TEST_F(SignatureFlood, AForgerySentAgainIsCheckedOnce) {
  const pb::Message forgery = forged(hostile->id(), 41);
  std::uint64_t marker_seqno = 100;
  // Each round ends with a message the peer signed itself: once it is
  // delivered, everything the peer sent before it has been handled.
  const auto round = [&](int copies) {
    std::vector<pb::RPC> rpcs;
    for (int i = 0; i < copies; ++i) {
      pb::RPC rpc;
      *rpc.add_publish() = forgery;
      rpcs.push_back(std::move(rpc));
    }
    pb::RPC marker;
    const std::uint64_t seq = marker_seqno++;
    *marker.add_publish() = sign_message(hostile->key, hostile->id(), kTopic, as_bytes("marker"), seq);
    rpcs.push_back(std::move(marker));
    hostile->done = false;
    asio::co_spawn(io, hostile->flood([rpcs = std::move(rpcs), i = std::size_t{0}]() mutable -> std::optional<pb::RPC> {
      if (i == rpcs.size()) return std::nullopt;
      return rpcs[i++];
    }), asio::detached);
    return message_id(hostile->id(), seq);
  };

  const std::string first = round(1);
  ASSERT_TRUE(run([&] { return victim->got(first); }));
  EXPECT_EQ(victim->gossip.signature_counts().verified, 2u);  // the forgery and the marker
  EXPECT_EQ(victim->gossip.signature_counts().failed_remembered, 1u);

  const std::string second = round(20);
  ASSERT_TRUE(run([&] { return victim->got(second); }));
  const auto counts = victim->gossip.signature_counts();
  EXPECT_EQ(counts.verified, 3u);  // only the new marker
  // Copies that came while one was still in its check rode on it; the rest
  // were refused by digest.
  EXPECT_GE(counts.refused_unchecked, 1u);
  EXPECT_LE(counts.refused_unchecked, 20u);
}

// Unique, validly signed messages from three sources: the seen cache keeps
// to its bound, forgetting the oldest, and every message is still handled.
class SmallSeenCache : public SignatureFlood {
 protected:
  // A small cache, so that the bound is reached fast.
  Config victim_config() const override {
    Config c = test_config();
    c.max_seen_messages = 500;
    return c;
  }
};

TEST_F(SmallSeenCache, KeepsToItsBound) {
  const Config small = victim_config();
  const std::vector<Ed25519Keypair> sources = {Ed25519Keypair::generate(), Ed25519Keypair::generate(),
                                               Ed25519Keypair::generate()};
  constexpr std::size_t kMessages = 1'800;
  std::size_t made = 0;
  asio::co_spawn(io, hostile->flood([&]() -> std::optional<pb::RPC> {
    if (made == kMessages) return std::nullopt;
    pb::RPC rpc;
    for (int i = 0; i < 30; ++i, ++made) {
      const Ed25519Keypair& k = sources[made % sources.size()];
      *rpc.add_publish() = sign_message(k, PeerId::from_public_key(k.public_key()), kTopic,
                                        as_bytes("unique " + std::to_string(made)), made + 1);
    }
    return rpc;
  }), asio::detached);

  std::size_t peak = 0;
  ASSERT_TRUE(run([&] {
    peak = std::max(peak, victim->gossip.seen().size());
    return victim->received.size() == kMessages;
  }));
  EXPECT_EQ(peak, small.max_seen_messages);
  EXPECT_EQ(victim->gossip.seen().size(), small.max_seen_messages);
  // 16-byte digests and a half-full table of 4-byte positions, plus blocks.
  EXPECT_LT(victim->gossip.seen().memory_bytes(), small.max_seen_messages * 24 + 4096);
}

// Peers that send work as fast as the node reads it, each piece new and well
// formed: messages that each need a signature check (a valid signature
// costs a check as a forged one does), or subscriptions to ever new topics,
// each a control entry to handle. The node takes no more than the budget of
// each peer and of each address allows, however many ids share the
// address, while an honest peer at another address keeps gossiping with
// it; the flooders are held back, not cut, and the accounts go once they
// have left.
TEST(PeerAddressBudget, FloodsOfNewWorkAreTakenNoFasterThanTheBudgetOfTheirPeerAndAddress) {
  enum class Work { kSignedMessages, kSubscriptions };
  struct Case {
    const char* what;
    Work work;
    const char* address;
    std::size_t peer_ids;
  };
  const Case cases[] = {
      {"signed messages, one peer id", Work::kSignedMessages, "127.0.0.2", 1},
      {"signed messages, five peer ids at one address", Work::kSignedMessages, "127.0.0.3", 5},
      {"subscriptions, one peer id", Work::kSubscriptions, "127.0.0.4", 1},
      {"subscriptions, five peer ids at one address", Work::kSubscriptions, "127.0.0.5", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool checks = c.work == Work::kSignedMessages;
    asio::io_context io;
    Config config = test_config();
    // Small budgets, so that what the node could take is far above them;
    // the address's is below what its five ids would be allowed together.
    config.checks_per_peer_per_s = 200;
    config.checks_per_peer_burst = 200;
    config.checks_per_address_per_s = 300;
    config.checks_per_address_burst = 300;
    config.control_per_peer_per_s = 400;
    config.control_per_peer_burst = 400;
    config.control_per_address_per_s = 600;
    config.control_per_address_burst = 600;
    Node victim(io, config);
    Node honest(io, test_config());
    ASSERT_TRUE(honest.swarm.dial(victim.address()).ok());

    struct Flooder {
      std::unique_ptr<testing::CraftedPeer> peer;
      std::uint64_t made = 0;
    };
    std::vector<Flooder> flooders;
    for (std::size_t i = 0; i < c.peer_ids; ++i) {
      Flooder f{std::make_unique<testing::CraftedPeer>(io)};
      f.peer->keep_received = false;
      ASSERT_TRUE(f.peer->swarm.listen(*Multiaddr::parse(std::string("/ip4/") + c.address + "/tcp/0")).ok());
      f.peer->connect(victim.address());
      flooders.push_back(std::move(f));
    }
    // Messages of 1,000 bytes and topics of 1,100 (two units each): a read
    // of 64 KiB brings about 60 of them, so a peer gets past its debt by
    // little more than that.
    const std::string filler(1'000, 'x');
    const auto next_rpc = [&](Flooder& f) {
      pb::RPC rpc;
      for (int i = 0; i < 16; ++i) {
        ++f.made;
        const std::string text = filler + std::to_string(f.made);
        if (checks) {
          *rpc.add_publish() = sign_message(f.peer->swarm.identity(), f.peer->id(), kTopic, as_bytes(text), f.made);
        } else {
          auto* sub = rpc.add_subscriptions();
          sub->set_subscribe(true);
          sub->set_topic_id(text + std::string(100, 't'));
        }
      }
      return rpc;
    };
    const auto keep_flooding = [&] {
      for (Flooder& f : flooders) {
        if (f.peer->ready() && f.peer->idle()) f.peer->send(4, [&](std::size_t) { return next_rpc(f); });
      }
    };
    const auto taken = [&] {
      return checks ? victim.gossip.signature_counts().verified : victim.gossip.control_units_taken();
    };
    const auto run = [&](const std::function<bool()>& done) {
      return run_until(io, [&] {
        victim.drain();
        honest.drain();
        keep_flooding();
        return done();
      });
    };
    ASSERT_TRUE(run([&] {
      return victim.gossip.mesh_peers(kTopic).size() >= 1 && honest.gossip.mesh_peers(kTopic).size() == 1 &&
             std::all_of(flooders.begin(), flooders.end(), [](const Flooder& f) { return f.peer->ready(); });
    }));

    const auto start = std::chrono::steady_clock::now();
    const auto taken_at_start = taken();
    for (int i = 0; i < 20; ++i) {
      auto in = honest.gossip.publish(kTopic, as_bytes("honest " + std::to_string(i)));
      ASSERT_TRUE(in.ok()) << in.error().message();
      ASSERT_TRUE(run([&] { return victim.got(*in); })) << i;
    }
    // At least two seconds of flooding, so the budget, not its burst, shows.
    ASSERT_TRUE(run([&] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(2); }));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double work = static_cast<double>(taken() - taken_at_start);
    std::uint64_t made = 0;
    for (const Flooder& f : flooders) {
      EXPECT_FALSE(f.peer->failed());  // held back, not cut
      EXPECT_TRUE(victim.swarm.is_connected(f.peer->id()));
      made += f.made;
    }
    // What the budgets allow: the address's (or the one peer's) burst and
    // rate, one read of 64 KiB past the debt for each peer, the honest
    // peer's share, and a second of slack for a slow start.
    const bool by_address = c.peer_ids > 1;
    const double burst = checks ? (by_address ? config.checks_per_address_burst : config.checks_per_peer_burst)
                                : (by_address ? config.control_per_address_burst : config.control_per_peer_burst);
    const double rate = checks ? (by_address ? config.checks_per_address_per_s : config.checks_per_peer_per_s)
                               : (by_address ? config.control_per_address_per_s : config.control_per_peer_per_s);
    const double per_read = checks ? 70 : 130;
    const double allowed = burst + rate * (seconds + 1) + per_read * static_cast<double>(c.peer_ids) + 100;
    EXPECT_LT(work, allowed) << seconds << " s, " << made << " made";
    EXPECT_GT(static_cast<double>(made), work / (checks ? 1 : 2));  // the rest waits on the flooders' side
    EXPECT_GT(victim.gossip.check_rate_address_accounts() + victim.gossip.control_rate_address_accounts(), 0u);

    // The flooders go only once the node has seen them leave, so nothing
    // of theirs is still under way when they are destroyed.
    for (Flooder& f : flooders) f.peer->disconnect();
    EXPECT_TRUE(run_until(io, [&] {
      victim.drain();
      return std::none_of(flooders.begin(), flooders.end(),
                          [&](const Flooder& f) { return victim.swarm.is_connected(f.peer->id()); }) &&
             victim.gossip.check_rate_peer_accounts() == 0 && victim.gossip.check_rate_address_accounts() == 0 &&
             victim.gossip.control_rate_peer_accounts() == 0 && victim.gossip.control_rate_address_accounts() == 0;
    }));
  }
}

}  // namespace signature_flood_test
}  // namespace kovra::p2p::gossipsub
