#include "peer_floods_publish.h"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "p2p/gossipsub/crafted_peer.h"
#include "bench/gossip/forged_rpcs.h"
#include "p2p/gossipsub/message.h"
#include "peer_floods_hosts.h"

namespace kovra::bench {
namespace {

using namespace kovra::p2p;
namespace asio = boost::asio;
using gossipsub::testing::CraftedPeer;

constexpr const char* kTopic = "kovra-forward-pass";
// RPCs handed to a peer each time it has written all it had.
constexpr std::size_t kRpcsAtOnce = 8;

// Makes the next RPC of one flooding peer.
using Maker = std::function<gossipsub::pb::RPC()>;

Maker forgeries() { return kovra::bench::forged_rpcs(kTopic, std::random_device{}()); }

Maker signed_by(const Ed25519Keypair& key) {
  auto seqno = std::make_shared<std::uint64_t>(0);
  const PeerId self = PeerId::from_public_key(key.public_key());
  return [=] {
    gossipsub::pb::RPC rpc;
    for (int i = 0; i < 32; ++i) {
      ++*seqno;
      *rpc.add_publish() = gossipsub::sign_message(key, self, kTopic, as_bytes("unique " + std::to_string(*seqno)), *seqno);
    }
    return rpc;
  };
}

struct Flooder {
  Ed25519Keypair key;
  Maker next;
  std::unique_ptr<CraftedPeer> peer;
};

}  // namespace

void PublishFloods::run(const std::atomic<bool>& stop) {
  asio::io_context io;
  std::vector<Flooder> flooders;
  if (kind_ == PublishFlood::kForgeries) {
    flooders.push_back({Ed25519Keypair::generate(), forgeries(), nullptr});
  } else {
    for (int i = 0; i < 3; ++i) {
      Ed25519Keypair key = Ed25519Keypair::generate();
      Maker make = signed_by(key);
      flooders.push_back({std::move(key), std::move(make), nullptr});
    }
  }
  const Multiaddr node = node_tcp_address(port_);
  const auto t0 = std::chrono::steady_clock::now();
  while (!stop) {
    for (auto& f : flooders) {
      if (f.peer && f.peer->failed()) {
        ++lost;
        f.peer.reset();
      }
      if (!f.peer) {
        f.peer = std::make_unique<CraftedPeer>(io, f.key);
        f.peer->keep_received = false;
        if (!f.peer->swarm.listen(*Multiaddr::parse("/ip4/" + source_ + "/tcp/0")).ok()) return;
        f.peer->connect(node);
        ++connections;
        continue;
      }
      if (!f.peer->ready() || !f.peer->idle()) continue;
      std::size_t n = 0;
      f.peer->send(kRpcsAtOnce, [&](std::size_t) {
        auto rpc = f.next();
        n += static_cast<std::size_t>(rpc.publish_size());
        return rpc;
      });
      messages += n;
    }
    io.run_for(std::chrono::milliseconds(2));
  }
  seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto& f : flooders) {
    if (f.peer) f.peer->disconnect();
  }
  io.run_for(std::chrono::milliseconds(200));
  flooders.clear();
  io.run_for(std::chrono::milliseconds(50));
}

std::string PublishFloods::report() const {
  char line[320];
  const double s = seconds_.load();
  std::snprintf(line, sizeof line, "%s: %llu messages written (%.0f a second) on %llu connections, %llu of them lost\n",
                kind_ == PublishFlood::kForgeries ? "gossip forgeries from one peer id"
                                                  : "unique signed messages from three peer ids",
                static_cast<unsigned long long>(messages.load()), s > 0 ? static_cast<double>(messages.load()) / s : 0.0,
                static_cast<unsigned long long>(connections.load()), static_cast<unsigned long long>(lost.load()));
  return line;
}

}  // namespace kovra::bench
