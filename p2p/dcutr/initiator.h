#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "p2p/dcutr/punch_action.h"

namespace kovra::p2p::dcutr {

// The side whose relayed connection is inbound: it opens the stream, sends
// CONNECT with its own addresses, times the peer's CONNECT reply, answers
// with SYNC and dials half a round trip later, so that both dials leave at
// about the same moment. A failed attempt starts again on the same stream,
// up to max_attempts; so does one where the peer offered no address we can
// dial, after retry_pause. Sans-IO: the driver feeds messages, dial outcomes
// and the time, and drains actions.
class Initiator {
 public:
  // own_addresses: what the peer should dial; is_dialable picks which of
  // the peer's addresses are worth a dial.
  Initiator(PunchConfig config, std::vector<Multiaddr> own_addresses,
            std::function<bool(const Multiaddr&)> is_dialable);

  // Sends the first CONNECT. Call once, when the stream is open.
  void start(Clock::time_point now);
  // What the next CONNECT from us carries; our addresses may have grown
  // since the exchange began.
  void set_own_addresses(std::vector<Multiaddr> addresses) { own_addresses_ = std::move(addresses); }
  void on_message(const Message& message, Clock::time_point now);
  // The driver's direct dial failed (and no direct connection came up).
  void on_dial_failed(const std::string& error, Clock::time_point now);
  // A direct connection to the peer is up, whoever dialled it.
  void on_direct_connection();
  // The stream ended or failed. After SYNC the attempt still runs to its
  // dial's outcome, but no new attempt follows.
  void on_stream_closed(const std::string& error);
  // Call when now reaches next_deadline().
  void on_timer(Clock::time_point now);

  std::optional<Clock::time_point> next_deadline() const;
  std::optional<Action> poll() { return actions_.poll(); }
  bool finished() const { return state_ == State::kFinished; }
  // Attempts begun so far.
  int attempts() const { return attempts_; }

 private:
  enum class State { kIdle, kAwaitConnect, kAwaitHalfRtt, kDialling, kAwaitRetry, kFinished };

  void begin_attempt(Clock::time_point now);
  void attempt_failed(const std::string& why, Clock::time_point now);
  void finish(std::optional<std::string> error);

  PunchConfig config_;
  std::vector<Multiaddr> own_addresses_;
  std::function<bool(const Multiaddr&)> is_dialable_;
  ActionQueue actions_;
  State state_ = State::kIdle;
  int attempts_ = 0;
  bool stream_closed_ = false;
  Clock::time_point connect_sent_at_{};
  Clock::time_point deadline_{};
  std::vector<Multiaddr> peer_addresses_;
};

}  // namespace kovra::p2p::dcutr
