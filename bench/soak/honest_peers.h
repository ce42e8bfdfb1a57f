#pragma once

// The honest half of the remote-peer soak: two js-libp2p peers
// (interop/node_peer.mjs) that join the node as another node would, one
// over TCP and one over QUIC, and every round ping it, send it one work
// request on the control protocol and publish one gossip message that the
// other peer receives through the node. Every exchange's latency is kept
// under the phase it happened in (idle, under load, after), so the report
// can set each phase's p99 beside the idle one.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kovra::interop {
class JsPeer;
}

namespace kovra::bench {

class HonestPeers {
 public:
  HonestPeers(boost::asio::io_context& io, std::uint16_t node_tcp_port, std::uint16_t node_quic_port);
  ~HonestPeers();

  // Starts both peers, dials the node and waits until a message published
  // by each reaches the other; false (with why) when that fails.
  bool start(std::string& why);
  // Latencies recorded from now on count under phase.
  void begin_phase(const std::string& phase) {
    phase_ = phase;
    phase_start_ = std::chrono::steady_clock::now();
  }
  // One round of exchanges from both peers.
  void round();
  // One line per phase and kind: count, failures, p50, p99 (milliseconds),
  // and the slowest few with when in the phase they happened: whether the
  // tail is the load's first seconds or spread through it.
  std::string report() const;
  // The p99 in milliseconds of kind ("ping", "exchange", "gossip") in
  // phase, over both peers; negative without samples.
  double p99(const std::string& phase, const std::string& kind) const;
  // Exchanges of kind in phase that failed.
  std::uint64_t failed(const std::string& phase, const std::string& kind) const;

 private:
  struct Samples {
    std::vector<double> ms;
    // Seconds into the phase of each of ms.
    std::vector<double> at;
    std::uint64_t failed = 0;
    // The first few distinct reasons given for the failures.
    std::vector<std::string> reasons;
  };
  struct Peer;
  void record(const std::string& kind, double ms) {
    Samples& s = samples_[phase_][kind];
    s.ms.push_back(ms);
    s.at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - phase_start_).count());
  }
  void fail(const std::string& kind, const std::string& why);
  void ping(Peer& p);
  void exchange(Peer& p);
  // from publishes one message; to must receive it.
  void gossip(Peer& from, Peer& to);

  boost::asio::io_context& io_;
  std::uint16_t tcp_port_;
  std::uint16_t quic_port_;
  std::string node_peer_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::string phase_ = "idle";
  std::chrono::steady_clock::time_point phase_start_ = std::chrono::steady_clock::now();
  std::uint64_t sequence_ = 0;
  std::map<std::string, std::map<std::string, Samples>> samples_;
};

}  // namespace kovra::bench
