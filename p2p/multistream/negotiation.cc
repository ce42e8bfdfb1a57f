/*
 * Holds the two sides of the negotiation as machines that turn received bytes into state changes
 * and queued output. Each feed() passes its bytes to the reader and handles whole messages until
 * none is left or the state leaves kNegotiating. The first message must be the header; later ones
 * are answers for the dialer and proposals for the listener.
 */
#include "p2p/multistream/negotiation.h"

namespace kovra::p2p::multistream {

Dialer::Dialer(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {
  output_ = encode_message(kProtocolId);
  // at() throws on an empty list, so callers check for that first.
  append(output_, encode_message(protocols_.at(0)));
  next_ = 1;
}

Status Dialer::fail(std::string why) {
  state_ = NegotiationState::kFailed;
  error_ = Error(std::move(why));
  return error_;
}

Status Dialer::feed(ByteView data) {
  // Bytes fed after the outcome are not kept, so take_rest() won't return them.
  if (state_ != NegotiationState::kNegotiating) return ok_status();
  reader_.feed(data);
  while (state_ == NegotiationState::kNegotiating) {
    auto msg = reader_.next();
    if (!msg.ok()) return fail(msg.error().message());
    if (!msg->has_value()) break;
    const std::string& text = **msg;
    if (!header_seen_) {
      if (text != kProtocolId) return fail("peer does not speak " + std::string(kProtocolId));
      header_seen_ = true;
      continue;
    }
    // next_ is one past the proposal in flight. With two protocols, "na" to the first sends index
    // 1 and makes next_ 2; another "na" then fails.
    if (text == protocols_[next_ - 1]) {
      state_ = NegotiationState::kDone;
    } else if (text == kNotAvailable) {
      if (next_ == protocols_.size()) return fail("protocol not supported by peer");
      append(output_, encode_message(protocols_[next_++]));
    } else {
      return fail("unexpected multistream answer \"" + text + "\"");
    }
  }
  return ok_status();
}

Listener::Listener(std::function<bool(const std::string&)> supports)
    : supports_(std::move(supports)) {
  output_ = encode_message(kProtocolId);
}

Status Listener::fail(std::string why) {
  state_ = NegotiationState::kFailed;
  error_ = Error(std::move(why));
  return error_;
}

Status Listener::feed(ByteView data) {
  if (state_ != NegotiationState::kNegotiating) return ok_status();
  reader_.feed(data);
  while (state_ == NegotiationState::kNegotiating) {
    auto msg = reader_.next();
    if (!msg.ok()) return fail(msg.error().message());
    if (!msg->has_value()) break;
    const std::string& text = **msg;
    if (!header_seen_) {
      if (text != kProtocolId) return fail("peer does not speak " + std::string(kProtocolId));
      header_seen_ = true;
      continue;
    }
    if (!text.empty() && text[0] == '/' && supports_(text)) {
      protocol_ = text;
      append(output_, encode_message(text));
      // Ends the loop, leaving later bytes in the reader for take_rest().
      state_ = NegotiationState::kDone;
    } else {
      // "ls" and unknown protocols alike: we do not list what we speak.
      append(output_, encode_message(kNotAvailable));
    }
  }
  return ok_status();
}

}  // namespace kovra::p2p::multistream
