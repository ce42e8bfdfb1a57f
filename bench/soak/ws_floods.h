#pragma once

// The WebSocket side of the hostile soak: sessions on "/ws/generate" and on
// the telemetry socket that each hold an unfinished 15 MB frame, a flood of
// telemetry connections from one address, and an honest telemetry client
// from another that times its upgrade and its snapshots meanwhile.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kovra::bench {

class WebSocketFloods {
 public:
  WebSocketFloods(std::uint16_t control_port, std::uint16_t telemetry_port)
      : control_port_(control_port), telemetry_port_(telemetry_port) {}

  // Runs every client until stop, then returns.
  void run(const std::atomic<bool>& stop);
  // What the clients saw, a few lines.
  std::string report() const;

  // Unfinished frames sent, and how many of them the node closed with 1009.
  std::atomic<std::uint64_t> generate_frames{0}, generate_too_big{0};
  std::atomic<std::uint64_t> telemetry_frames{0}, telemetry_too_big{0};
  // The one-address flood: upgrades the node took, connections it refused
  // (503) and upgraded ones it dropped later (no pong).
  std::atomic<std::uint64_t> flood_upgraded{0}, flood_refused{0}, flood_dropped{0};

 private:
  void honest_telemetry(const std::atomic<bool>& stop);

  std::uint16_t control_port_;
  std::uint16_t telemetry_port_;
  mutable std::mutex mu_;
  std::vector<double> honest_upgrade_ms_;
  std::vector<double> honest_frame_gap_ms_;
  std::uint64_t honest_failed_ = 0;
};

}  // namespace kovra::bench
