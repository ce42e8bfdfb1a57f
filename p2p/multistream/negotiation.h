#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/multistream/message.h"

namespace kovra::p2p::multistream {

// Protocol negotiation (multistream-select 1.0) as a state machine: feed
// received bytes, send what take_output() returns, until done() or
// failed(). Once done, take_rest() gives bytes that arrived after the
// negotiation and belong to the chosen protocol.
enum class NegotiationState { kNegotiating, kDone, kFailed };

// The side that opened the stream. Sends the header and its first
// proposal at once, without waiting for the listener's header, as js-libp2p
// and rust-libp2p do; on "na" it proposes the next protocol.
class Dialer {
 public:
  // protocols, in preference order, must not be empty.
  explicit Dialer(std::vector<std::string> protocols);

  Status feed(ByteView data);
  Bytes take_output() { return std::exchange(output_, {}); }

  NegotiationState state() const { return state_; }
  // The protocol both sides agreed on; valid when done.
  const std::string& protocol() const { return protocols_[next_ - 1]; }
  const Error& error() const { return error_; }
  Bytes take_rest() { return reader_.take_rest(); }

 private:
  Status fail(std::string why);

  std::vector<std::string> protocols_;
  std::size_t next_ = 0;  // index after the proposal in flight
  bool header_seen_ = false;
  MessageReader reader_;
  Bytes output_;
  NegotiationState state_ = NegotiationState::kNegotiating;
  Error error_;
};

// The side that accepted the stream. Answers each proposal with an echo
// when supports() accepts it, otherwise with "na".
class Listener {
 public:
  explicit Listener(std::function<bool(const std::string&)> supports);

  Status feed(ByteView data);
  Bytes take_output() { return std::exchange(output_, {}); }

  NegotiationState state() const { return state_; }
  const std::string& protocol() const { return protocol_; }
  const Error& error() const { return error_; }
  Bytes take_rest() { return reader_.take_rest(); }

 private:
  Status fail(std::string why);

  std::function<bool(const std::string&)> supports_;
  bool header_seen_ = false;
  std::string protocol_;
  MessageReader reader_;
  Bytes output_;
  NegotiationState state_ = NegotiationState::kNegotiating;
  Error error_;
};

}  // namespace kovra::p2p::multistream
