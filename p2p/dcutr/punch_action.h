#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "p2p/core/multiaddr.h"
#include "p2p/dcutr/message.h"

namespace kovra::p2p::dcutr {

using Clock = std::chrono::steady_clock;

// What a hole-punch core asks of its driver, in the order it asks.
namespace action {
// Write message on the hole-punch stream.
struct Send {
  Message message;
};
// Dial the peer on these addresses now, for a new direct connection. With
// as_listener the dialled connection is upgraded as if it had been
// accepted: when both sides' dials meet in one TCP connection (a
// simultaneous open), one of them must take the listener's part.
struct Dial {
  std::vector<Multiaddr> addresses;
  bool as_listener = false;
};
// The punch is over; no error means a direct connection is up.
struct Finished {
  std::optional<std::string> error;
};
}  // namespace action

using Action = std::variant<action::Send, action::Dial, action::Finished>;

struct PunchConfig {
  // Attempts the side that starts makes before it gives up.
  int max_attempts = 3;
  // Longest wait for the peer's next message, and for a direct dial.
  std::chrono::milliseconds step_timeout{5'000};
  // Pause before asking again a peer that offered no address we can dial:
  // it may learn one soon (what identify observes for it is often still
  // on its way when a relayed connection opens).
  std::chrono::milliseconds retry_pause{1'000};
};

// The queue of actions a core has not handed out yet.
class ActionQueue {
 public:
  void push(Action a) { actions_.push_back(std::move(a)); }
  std::optional<Action> poll() {
    if (actions_.empty()) return std::nullopt;
    Action a = std::move(actions_.front());
    actions_.pop_front();
    return a;
  }

 private:
  std::deque<Action> actions_;
};

}  // namespace kovra::p2p::dcutr
