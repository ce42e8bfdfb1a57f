#include "p2p/dcutr/responder.h"

#include <set>

namespace kovra::p2p::dcutr {

std::vector<Multiaddr> dialable_addresses(const std::vector<Multiaddr>& offered,
                                          const std::function<bool(const Multiaddr&)>& is_dialable) {
  std::vector<Multiaddr> out;
  std::set<Multiaddr> seen;
  for (const auto& a : offered) {
    if (is_dialable(a) && seen.insert(a).second) out.push_back(a);
  }
  return out;
}

Responder::Responder(PunchConfig config, std::vector<Multiaddr> own_addresses,
                     std::function<bool(const Multiaddr&)> is_dialable, Clock::time_point now)
    : config_(config),
      own_addresses_(std::move(own_addresses)),
      is_dialable_(std::move(is_dialable)),
      deadline_(now + config.step_timeout) {}

void Responder::on_message(const Message& message, Clock::time_point now) {
  if (state_ == State::kFinished) return;
  if (message.type == MessageType::kConnect) {
    // A CONNECT opens every attempt, the first and each retry; it may come
    // while our last dial is still out.
    peer_addresses_ = dialable_addresses(message.addresses, is_dialable_);
    if (peer_addresses_.empty()) {
      finish("peer offered no dialable address");
      return;
    }
    actions_.push(action::Send{Message{MessageType::kConnect, own_addresses_}});
    deadline_ = now + config_.step_timeout;
    state_ = State::kAwaitSync;
    return;
  }
  if (state_ != State::kAwaitSync) {
    finish("SYNC without CONNECT");
    return;
  }
  actions_.push(action::Dial{peer_addresses_, false});
  deadline_ = now + config_.step_timeout;
  state_ = State::kDialling;
}

void Responder::on_dial_failed(const std::string& error, Clock::time_point now) {
  if (state_ != State::kDialling) return;
  last_error_ = "direct dial failed: " + error;
  if (stream_closed_) {
    finish(last_error_);
    return;
  }
  // The peer's own dial may still land, or it starts another attempt once
  // its dial gives up: wait for either.
  deadline_ = now + 2 * config_.step_timeout;
  state_ = State::kAwaitConnect;
}

void Responder::on_direct_connection() {
  if (state_ != State::kFinished) finish(std::nullopt);
}

void Responder::on_stream_closed(const std::string& error) {
  if (state_ == State::kFinished) return;
  stream_closed_ = true;
  // The peer may close the stream, and the relayed connection with it, as
  // soon as its end of the connection our dial makes is up, which can be
  // before ours is: the dial decides.
  if (state_ == State::kDialling) return;
  // A peer that stops after our failed dial has given up; its reason is
  // the failure that matters.
  finish(last_error_.empty() ? "hole punch stream closed: " + error : last_error_);
}

void Responder::on_timer(Clock::time_point now) {
  if (state_ == State::kFinished || now < deadline_) return;
  switch (state_) {
    case State::kAwaitConnect:
      finish(last_error_.empty() ? "timed out waiting for CONNECT" : last_error_);
      break;
    case State::kAwaitSync:
      finish("timed out waiting for SYNC");
      break;
    case State::kDialling:
      finish("direct dial timed out");
      break;
    case State::kFinished:
      break;
  }
}

std::optional<Clock::time_point> Responder::next_deadline() const {
  if (state_ == State::kFinished) return std::nullopt;
  return deadline_;
}

void Responder::finish(std::optional<std::string> error) {
  state_ = State::kFinished;
  actions_.push(action::Finished{std::move(error)});
}

}  // namespace kovra::p2p::dcutr
