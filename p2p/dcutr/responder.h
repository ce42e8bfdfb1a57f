#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "p2p/dcutr/punch_action.h"

namespace kovra::p2p::dcutr {

// The side whose relayed connection is outbound: it answers the peer's
// CONNECT with its own addresses and dials the peer's addresses the moment
// SYNC arrives. A dial that fails leaves it waiting for the peer's next
// attempt on the same stream. Sans-IO, like Initiator.
class Responder {
 public:
  Responder(PunchConfig config, std::vector<Multiaddr> own_addresses,
            std::function<bool(const Multiaddr&)> is_dialable, Clock::time_point now);

  // What the next CONNECT from us carries; our addresses may have grown
  // since the exchange began.
  void set_own_addresses(std::vector<Multiaddr> addresses) { own_addresses_ = std::move(addresses); }
  void on_message(const Message& message, Clock::time_point now);
  void on_dial_failed(const std::string& error, Clock::time_point now);
  void on_direct_connection();
  // The stream ended or failed; while our dial is out, its outcome still
  // decides.
  void on_stream_closed(const std::string& error);
  void on_timer(Clock::time_point now);

  std::optional<Clock::time_point> next_deadline() const;
  std::optional<Action> poll() { return actions_.poll(); }
  bool finished() const { return state_ == State::kFinished; }

 private:
  enum class State { kAwaitConnect, kAwaitSync, kDialling, kFinished };

  void finish(std::optional<std::string> error);

  PunchConfig config_;
  std::vector<Multiaddr> own_addresses_;
  std::function<bool(const Multiaddr&)> is_dialable_;
  ActionQueue actions_;
  State state_ = State::kAwaitConnect;
  Clock::time_point deadline_;
  std::vector<Multiaddr> peer_addresses_;
  std::string last_error_;
  bool stream_closed_ = false;
};

// The peer's addresses that pass is_dialable, without duplicates, in the
// peer's order.
std::vector<Multiaddr> dialable_addresses(const std::vector<Multiaddr>& offered,
                                          const std::function<bool(const Multiaddr&)>& is_dialable);

}  // namespace kovra::p2p::dcutr
