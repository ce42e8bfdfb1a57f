#pragma once

// Heads and replies in the hostile soak: connections that send complete
// heads of thousands of tiny fields (control API: 64 KiB announcing a body
// never sent; telemetry: 8 KiB), connections that ask for the largest reply
// (GET "/scout/penalty" at the scout records' cap) and never read it, and
// telemetry sessions that keep sending pongs but never read a snapshot.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "soak_clients.h"

namespace kovra::bench {

class ReplyFloods {
 public:
  ReplyFloods(std::uint16_t control_port, std::uint16_t telemetry_port);

  // Starts every client on `threads`; they run until `stop`.
  void start(const std::atomic<bool>& stop, std::vector<std::thread>& threads);
  // What the clients saw, a few lines.
  std::string report() const;

 private:
  std::uint16_t control_port_;
  std::uint16_t telemetry_port_;
  // Heads of many fields: refused with 431, or taken (to wait for a body).
  std::atomic<std::uint64_t> control_heads_refused_{0}, control_heads_taken_{0};
  std::atomic<std::uint64_t> telemetry_heads_refused_{0}, telemetry_heads_taken_{0};
  // Unread replies: asked, answered 503 at once, and otherwise.
  std::atomic<std::uint64_t> replies_asked_{0}, replies_refused_{0};
  HeldConnections control_heads_, telemetry_heads_, unread_replies_, unread_telemetry_;
};

}  // namespace kovra::bench
