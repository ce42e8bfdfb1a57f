#include "p2p/dcutr/initiator.h"

#include "p2p/dcutr/responder.h"

namespace kovra::p2p::dcutr {

Initiator::Initiator(PunchConfig config, std::vector<Multiaddr> own_addresses,
                     std::function<bool(const Multiaddr&)> is_dialable)
    : config_(config), own_addresses_(std::move(own_addresses)), is_dialable_(std::move(is_dialable)) {}

void Initiator::start(Clock::time_point now) {
  if (state_ == State::kIdle) begin_attempt(now);
}

void Initiator::begin_attempt(Clock::time_point now) {
  ++attempts_;
  actions_.push(action::Send{Message{MessageType::kConnect, own_addresses_}});
  connect_sent_at_ = now;
  deadline_ = now + config_.step_timeout;
  state_ = State::kAwaitConnect;
}

void Initiator::on_message(const Message& message, Clock::time_point now) {
  if (state_ != State::kAwaitConnect) {
    // The peer speaks only when answered; anything else breaks the rhythm
    // the round-trip estimate depends on.
    if (state_ != State::kFinished) finish("unexpected hole punch message");
    return;
  }
  if (message.type != MessageType::kConnect) {
    finish("expected CONNECT, got SYNC");
    return;
  }
  peer_addresses_ = dialable_addresses(message.addresses, is_dialable_);
  if (peer_addresses_.empty()) {
    if (attempts_ >= config_.max_attempts) {
      finish("gave up after " + std::to_string(attempts_) + " attempts: peer offered no dialable address");
      return;
    }
    deadline_ = now + config_.retry_pause;
    state_ = State::kAwaitRetry;
    return;
  }
  const auto rtt = now - connect_sent_at_;
  actions_.push(action::Send{Message{MessageType::kSync, {}}});
  deadline_ = now + rtt / 2;
  state_ = State::kAwaitHalfRtt;
}

void Initiator::on_timer(Clock::time_point now) {
  if (now < deadline_) return;
  switch (state_) {
    case State::kAwaitHalfRtt:
      actions_.push(action::Dial{peer_addresses_, true});
      deadline_ = now + config_.step_timeout;
      state_ = State::kDialling;
      break;
    case State::kAwaitConnect:
      attempt_failed("timed out waiting for CONNECT", now);
      break;
    case State::kDialling:
      attempt_failed("direct dial timed out", now);
      break;
    case State::kAwaitRetry:
      begin_attempt(now);
      break;
    case State::kIdle:
    case State::kFinished:
      break;
  }
}

void Initiator::on_dial_failed(const std::string& error, Clock::time_point now) {
  if (state_ == State::kDialling) attempt_failed("direct dial failed: " + error, now);
}

void Initiator::attempt_failed(const std::string& why, Clock::time_point now) {
  // Every attempt starts with a CONNECT on the stream, so none can follow
  // once the stream is gone.
  if (attempts_ >= config_.max_attempts || stream_closed_) {
    finish("gave up after " + std::to_string(attempts_) + " attempts: " + why);
    return;
  }
  begin_attempt(now);
}

void Initiator::on_direct_connection() {
  if (state_ != State::kFinished) finish(std::nullopt);
}

void Initiator::on_stream_closed(const std::string& error) {
  if (state_ == State::kFinished) return;
  stream_closed_ = true;
  // Once SYNC is out the stream has done its part. The peer may close it,
  // and the relayed connection with it, as soon as its end of the direct
  // connection is up, which can be before ours is: the dial decides.
  if (state_ == State::kAwaitHalfRtt || state_ == State::kDialling) return;
  finish("hole punch stream closed: " + error);
}

std::optional<Clock::time_point> Initiator::next_deadline() const {
  if (state_ == State::kIdle || state_ == State::kFinished) return std::nullopt;
  return deadline_;
}

void Initiator::finish(std::optional<std::string> error) {
  state_ = State::kFinished;
  actions_.push(action::Finished{std::move(error)});
}

}  // namespace kovra::p2p::dcutr
