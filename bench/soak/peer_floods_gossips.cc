#include "peer_floods_gossips.h"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "p2p/gossipsub/crafted_peer.h"

namespace kovra::bench {
namespace {

using namespace kovra::p2p;
using namespace kovra::p2p::gossipsub;
namespace asio = boost::asio;

// RPCs of one round, and how long a round may take.
constexpr std::size_t kRoundRpcs = 400;
constexpr auto kRoundLimit = std::chrono::seconds(30);

std::string text_of(std::uint64_t i, std::size_t length) {
  std::string s = std::to_string(i) + "-";
  s.resize(std::max(length, s.size()), 'x');
  return s;
}

// The i-th RPC of a round: the five floods in turn.
pb::RPC crafted(std::uint64_t round, std::size_t i) {
  pb::RPC rpc;
  const std::uint64_t base = (round * kRoundRpcs + i) * 10'000;
  auto* control = rpc.mutable_control();
  switch (i % 5) {
    case 0:
      for (std::size_t k = 0; k < 10'000; ++k) {
        auto* sub = rpc.add_subscriptions();
        sub->set_subscribe(true);
        sub->set_topic_id(text_of(base + k, 20));
      }
      break;
    case 1:
      for (std::size_t k = 0; k < 10'000; ++k) {
        auto* prune = control->add_prune();
        prune->set_topic_id(text_of(base + k, 20));
        prune->set_backoff(86'400);
      }
      break;
    case 2:
      for (std::size_t k = 0; k < 1'000; ++k) control->add_graft()->set_topic_id(text_of(base + k, 1'000));
      break;
    case 3: {
      auto* dw = control->add_idontwant();
      for (std::size_t k = 0; k < 30; ++k) dw->add_message_ids(text_of(base + k, 32 << 10));
      break;
    }
    default: {
      auto* ihave = control->add_ihave();
      ihave->set_topic_id("kovra-ledger-tx");
      for (std::size_t k = 0; k < 5'000; ++k) ihave->add_message_ids(text_of(base + k, 70));
      break;
    }
  }
  return rpc;
}

}  // namespace

void GossipControlFloods::run(const std::atomic<bool>& stop) {
  const Multiaddr node = *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port_));
  while (!stop) {
    const std::uint64_t round = rounds++;
    asio::io_context io;
    auto peer = std::make_unique<testing::CraftedPeer>(io);
    peer->keep_received = false;
    if (!peer->swarm.listen(*Multiaddr::parse("/ip4/" + source_ + "/tcp/0")).ok()) return;
    peer->connect(node);
    const auto end = std::chrono::steady_clock::now() + kRoundLimit;
    std::size_t sent = 0;
    while (!stop && std::chrono::steady_clock::now() < end && !peer->failed()) {
      io.run_for(std::chrono::milliseconds(5));
      if (!peer->ready() || !peer->idle()) continue;
      if (sent == kRoundRpcs) break;
      const std::size_t n = std::min<std::size_t>(4, kRoundRpcs - sent);
      peer->send(n, [&](std::size_t k) { return crafted(round, sent + k); });
      sent += n;
      rpcs += n;
    }
    if (peer->failed() || sent < kRoundRpcs) ++failed_rounds;
    peer->disconnect();
    io.run_for(std::chrono::milliseconds(200));
    peer.reset();
    io.run_for(std::chrono::milliseconds(50));
  }
}

std::string GossipControlFloods::report() const {
  char line[256];
  std::snprintf(line, sizeof line,
                "gossip control floods: %llu rounds under new identities (%llu cut short), %llu crafted RPCs\n",
                static_cast<unsigned long long>(rounds.load()), static_cast<unsigned long long>(failed_rounds.load()),
                static_cast<unsigned long long>(rpcs.load()));
  return line;
}

}  // namespace kovra::bench
