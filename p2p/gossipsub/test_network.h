#pragma once

// An in-memory network of routers for tests: RPCs travel as encoded frames
// through RpcReader, time is a counter, and nothing touches a socket.

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "p2p/gossipsub/codec.h"
#include "p2p/gossipsub/router.h"

namespace kovra::p2p::gossipsub::testing {

inline Ed25519Keypair key_of(std::uint32_t n) {
  Bytes seed(32, 0);
  for (int i = 0; i < 4; ++i) seed[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  seed[31] = 0x5a;
  return Ed25519Keypair::from_seed(seed).value();
}

class TestNetwork {
 public:
  explicit TestNetwork(Config config = {}) : config_(config) {}

  // A new router; returns its index.
  std::size_t add_node() {
    const std::size_t i = nodes_.size();
    nodes_.push_back(std::make_unique<Router>(key_of(static_cast<std::uint32_t>(i) + 1), config_,
                                              1000 + i, 1, now_ms_));
    received_.emplace_back();
    return i;
  }
  Router& node(std::size_t i) { return *nodes_[i]; }
  const PeerId& id(std::size_t i) const { return nodes_[i]->local_peer_id(); }
  std::uint64_t now() const { return now_ms_; }

  // a dialled b.
  void connect(std::size_t a, std::size_t b, Version version = Version::kV12) {
    links_.insert({std::min(a, b), std::max(a, b)});
    nodes_[a]->add_peer(id(b), version, true);
    nodes_[b]->add_peer(id(a), version, false);
    deliver();
  }
  void disconnect(std::size_t a, std::size_t b) {
    links_.erase({std::min(a, b), std::max(a, b)});
    nodes_[a]->remove_peer(id(b));
    nodes_[b]->remove_peer(id(a));
  }
  bool linked(std::size_t a, std::size_t b) const {
    return links_.count({std::min(a, b), std::max(a, b)}) != 0;
  }

  // Drains every router's output into its recipients until all are quiet.
  // filter sees each RPC first; returning false drops it.
  void deliver() {
    bool moved = true;
    while (moved) {
      moved = false;
      for (std::size_t from = 0; from < nodes_.size(); ++from) {
        while (auto out = nodes_[from]->poll_outbound()) {
          moved = true;
          const std::size_t to = index_of(out->peer);
          if (!linked(from, to)) continue;
          if (filter && !filter(from, to, out->to_rpc())) continue;
          // Encoded the way the node encodes it, and checked against
          // protobuf's own encoding of the same RPC.
          Bytes frame;
          out->append_frame(frame);
          if (frame != encode_frame(out->to_rpc())) std::abort();
          RpcReader reader;
          if (!reader.feed(frame).ok()) std::abort();
          while (auto rpc = reader.poll()) nodes_[to]->handle_rpc(id(from), *rpc, now_ms_);
        }
        while (auto e = nodes_[from]->poll_event()) {
          if (auto* m = std::get_if<ReceivedMessage>(&*e)) received_[from].push_back(std::move(*m));
        }
      }
    }
  }

  // Advances the clock in steps of step_ms, running due heartbeats.
  void advance(std::uint64_t ms, std::uint64_t step_ms = 100) {
    const std::uint64_t end = now_ms_ + ms;
    while (now_ms_ < end) {
      now_ms_ = std::min(end, now_ms_ + step_ms);
      for (auto& n : nodes_) {
        if (n->next_heartbeat_ms() <= now_ms_) {
          n->heartbeat(now_ms_);
          while (n->release_retired(256)) {
          }
        }
      }
      deliver();
    }
  }

  std::vector<ReceivedMessage>& received(std::size_t i) { return received_[i]; }
  std::size_t index_of(const PeerId& peer) const {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (id(i) == peer) return i;
    }
    std::abort();
  }

  std::function<bool(std::size_t from, std::size_t to, const pb::RPC&)> filter;

 private:
  Config config_;
  std::uint64_t now_ms_ = 0;
  std::vector<std::unique_ptr<Router>> nodes_;
  std::vector<std::vector<ReceivedMessage>> received_;
  std::set<std::pair<std::size_t, std::size_t>> links_;
};

}  // namespace kovra::p2p::gossipsub::testing
