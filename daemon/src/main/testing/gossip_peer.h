#pragma once

// A libp2p peer for tests of the real node: our own swarm, gossipsub and
// the control protocol on a thread of their own, on loopback. It dials a
// node, follows topics, publishes on them and keeps every message it
// receives, so a test can watch what the nodes spread through the mesh and
// inject what a scout, a client or another ledger would send.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "main/events/node_topics.h"
#include "main/node_behaviour.h"
#include "p2p/gossipsub/gossipsub.h"
#include "p2p/swarm/swarm.h"

namespace kovra::daemon::testing {

class GossipPeer {
 public:
  explicit GossipPeer(const std::vector<std::string>& topics)
      : key_(p2p::Ed25519Keypair::generate()),
        swarm_(io_.get_executor(), key_),
        gossip_(swarm_, key_, config()),
        control_(swarm_, request_response_config(events::kControlProtocol)) {
    swarm_.add_behaviour(gossip_);
    swarm_.add_behaviour(control_);
    for (const std::string& t : topics) gossip_.subscribe(t);
    thread_ = std::thread([this] {
      while (!stop_) {
        io_.run_for(std::chrono::milliseconds(5));
        drain();
      }
    });
  }
  GossipPeer(const GossipPeer&) = delete;
  GossipPeer& operator=(const GossipPeer&) = delete;
  ~GossipPeer() {
    stop_ = true;
    thread_.join();
  }

  const p2p::PeerId& peer_id() const { return swarm_.local_peer_id(); }

  bool dial(const std::string& address) {
    return on_thread([&] {
      auto addr = p2p::Multiaddr::parse(address);
      return addr.ok() && swarm_.dial(addr.value()).ok();
    });
  }

  // Listens on address; TCP dials to loopback then leave from its IP
  // (127.0.0.2, say), so a test can give peers distinct source addresses.
  bool listen(const std::string& address) {
    return on_thread([&] {
      auto addr = p2p::Multiaddr::parse(address);
      return addr.ok() && swarm_.listen(addr.value()).ok();
    });
  }

  // The message id, or the router's refusal.
  Result<std::string> publish(const std::string& topic, const std::string& data) {
    return on_thread([&]() -> Result<std::string> {
      return gossip_.publish(topic, p2p::ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    });
  }

  // Whether peer is in our mesh of topic (it then forwards that topic's
  // messages to us).
  bool meshed_with(const p2p::PeerId& peer, const std::string& topic) {
    return on_thread([&] {
      for (const p2p::PeerId& p : gossip_.mesh_peers(topic)) {
        if (p == peer) return true;
      }
      return false;
    });
  }

  // Sends a work request on the control protocol; the node's answer, or
  // "failed: <error>", once it is in (none while it is not).
  p2p::request_response::RequestId send_control(const p2p::PeerId& node, const wire::WorkRequest& request) {
    return on_thread([&] { return control_.send_request(node, request); });
  }
  std::optional<std::string> control_answer(p2p::request_response::RequestId id) const {
    std::lock_guard lock(mu_);
    auto it = control_answers_.find(id);
    if (it == control_answers_.end()) return std::nullopt;
    return it->second;
  }

  std::vector<p2p::gossipsub::ReceivedMessage> received(const std::string& topic) const {
    std::lock_guard lock(mu_);
    std::vector<p2p::gossipsub::ReceivedMessage> out;
    for (const auto& m : received_) {
      if (m.topic == topic) out.push_back(m);
    }
    return out;
  }

 private:
  static p2p::gossipsub::Config config() {
    p2p::gossipsub::Config c;
    // Mesh with the node soon after connecting instead of after 5 s.
    c.heartbeat_initial_delay_ms = 100;
    return c;
  }

  template <typename F>
  auto on_thread(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

  void drain() {
    while (swarm_.poll_event()) {
    }
    while (auto e = gossip_.poll()) {
      if (auto* m = std::get_if<p2p::gossipsub::ReceivedMessage>(&*e)) {
        std::lock_guard lock(mu_);
        received_.push_back(std::move(*m));
      }
    }
    while (auto e = control_.poll()) {
      std::lock_guard lock(mu_);
      if (auto* r = std::get_if<ControlMember::Types::InboundResponse>(&*e)) {
        control_answers_[r->request_id] = r->response;
      } else if (auto* f = std::get_if<p2p::request_response::raw::OutboundFailure>(&*e)) {
        control_answers_[f->request_id] = "failed: " + f->error;
      }
    }
  }

  boost::asio::io_context io_;
  p2p::Ed25519Keypair key_;
  p2p::Swarm swarm_;
  p2p::gossipsub::Gossipsub gossip_;
  ControlMember control_;
  mutable std::mutex mu_;
  std::vector<p2p::gossipsub::ReceivedMessage> received_;
  std::map<p2p::request_response::RequestId, std::string> control_answers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kovra::daemon::testing
