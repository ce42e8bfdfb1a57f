/*
 * Carries one request and one response per stream, in both directions, and reports each outcome
 * through events_. Outgoing and incoming streams share one count per connection in streams_, so
 * every slot taken must come back through release(). An incoming request's slot belongs to its
 * ChannelState, which passes from inbound() to the ResponseChannel and on to respond(), and is
 * freed when the last holder lets go. Coroutines keep their own copy of alive_, to be tested after
 * a suspension before the exchange is touched again.
 */
#include "p2p/request_response/exchange.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/core/source_address.h"

namespace kovra::p2p::request_response {

ChannelState::~ChannelState() {
  if (!*owner_alive) return;
  if (!answered) {
    // The timeout handler resets the stream as well, so timed_out is tested first; and the reason
    // is picked before the reset below, which would blur it.
    const char* why = timed_out ? "timed out" : stream->is_reset() ? "stream reset" : "response omitted";
    stream->reset();
    owner->events_.push(raw::InboundFailure{peer, id, why});
  }
  owner->release(connection);
}

ResponseChannel::~ResponseChannel() = default;

bool ResponseChannel::is_open() const {
  // A requester that gave up resets the stream; an answer could not reach it.
  return state_ && !state_->answered && !state_->timed_out && !state_->stream->is_reset();
}

Exchange::Exchange(Swarm& swarm, Config config)
    : swarm_(swarm),
      config_(std::move(config)),
      events_(swarm.waker()),
      slot_freed_(swarm.executor()),
      alive_(std::make_shared<bool>(true)) {
  if (config_.inbound_rates) inbound_limiter_.emplace(*config_.inbound_rates);
}

// Channels may outlive the exchange, in the application or in queued events; the cleared flag
// keeps their states from calling back into it.
Exchange::~Exchange() { *alive_ = false; }

void Exchange::release(ConnectionId conn) {
  auto it = streams_.find(conn);
  if (it != streams_.end() && it->second > 0) --it->second;
  slot_freed_.notify();
}

RequestId Exchange::send_request(const PeerId& peer, Bytes request) {
  const RequestId id = next_id_++;
  asio::co_spawn(swarm_.executor(), outbound(peer, id, std::move(request)), asio::detached);
  return id;
}

asio::awaitable<void> Exchange::outbound(PeerId peer, RequestId id, Bytes request) {
  auto alive = alive_;
  auto held = std::make_shared<std::shared_ptr<AsyncStream>>();
  auto expired = std::make_shared<bool>(false);
  // The clock also runs while waiting for a slot. No stream is held then, so the notify is what
  // wakes the loop below to see that time is up.
  Deadline limit(swarm_.executor(), config_.timeout, [held, expired, this, alive] {
    *expired = true;
    if (*held) (*held)->reset();
    if (*alive) slot_freed_.notify();
  });
  // Wait for a free stream slot on the peer's connection.
  ConnectionId conn = 0;
  for (;;) {
    // Looked up again on each turn, because the connection may have closed or been replaced during
    // the wait.
    conn = swarm_.newest_connection(peer).value_or(0);
    if (conn == 0) {
      events_.push(raw::OutboundFailure{peer, id, "not connected"});
      co_return;
    }
    if (*expired) {
      events_.push(raw::OutboundFailure{peer, id, "timed out"});
      co_return;
    }
    // No co_await may come between this test and the increment below, or another coroutine could
    // take the same slot.
    if (streams_[conn] < config_.max_concurrent_streams) break;
    co_await slot_freed_.wait();
    if (!*alive) co_return;
  }
  ++streams_[conn];
  std::vector<std::string> protocols{config_.protocol_id};
  auto s = co_await swarm_.open_stream(conn, protocols);
  if (!*alive) co_return;
  Result<Bytes> response = Error("not sent");
  if (!s.ok()) {
    response = s.error().context("cannot open stream");
  } else {
    *held = s->stream;
    auto st = co_await s->stream->write_all(request);
    // Closing the write side marks the end of the request, which the responder reads to the end
    // before it answers.
    if (st.ok()) st = co_await s->stream->close_write();
    if (!st.ok()) {
      response = st.error();
    } else {
      response = co_await read_to_end(*s->stream, config_.max_response_size);
    }
    if (!*alive) co_return;
    s->stream->reset();
  }
  release(conn);
  // A timeout shows up as a stream error too, so the flag goes first to give the real cause.
  if (*expired) events_.push(raw::OutboundFailure{peer, id, "timed out"});
  else if (!response.ok()) events_.push(raw::OutboundFailure{peer, id, response.error().message()});
  else events_.push(raw::InboundResponse{peer, id, std::move(response).value()});
}

void Exchange::on_inbound_stream(const ConnectionInfo& conn, const std::string&,
                                 std::shared_ptr<AsyncStream> stream) {
  if (streams_[conn.id] >= config_.max_concurrent_streams) {
    stream->reset();
    return;
  }
  if (inbound_limiter_ &&
      !inbound_limiter_->admit(conn.peer, source_address_key(conn.endpoint.remote_address()), RateClock::now())) {
    stream->reset();
    events_.push(raw::InboundFailure{conn.peer, next_id_++, "rate limited"});
    return;
  }
  // Counted here and not in the coroutine, which may start later, so that streams arriving
  // together cannot all pass the cap.
  ++streams_[conn.id];
  asio::co_spawn(swarm_.executor(), inbound(conn, std::move(stream)), asio::detached);
}

asio::awaitable<void> Exchange::inbound(ConnectionInfo conn, std::shared_ptr<AsyncStream> stream) {
  auto alive = alive_;
  auto state = std::make_shared<ChannelState>(this, alive_, conn.peer, conn.id, next_id_++, stream);
  std::weak_ptr<ChannelState> weak = state;
  // The state owns this deadline, so a strong pointer in the handler would form a cycle and the
  // slot would never be freed.
  state->deadline = std::make_unique<Deadline>(swarm_.executor(), config_.timeout, [weak] {
    if (auto s = weak.lock()) {
      s->timed_out = true;
      s->stream->reset();
    }
  });
  auto request = co_await read_to_end(*stream, config_.max_request_size);
  if (!*alive) co_return;
  if (!request.ok()) {
    // Marking it answered stops the destructor from reporting a second failure; it still releases
    // the slot.
    state->answered = true;  // nothing to answer; report the read failure instead
    stream->reset();
    events_.push(raw::InboundFailure{conn.peer, state->id, request.error().message()});
    co_return;
  }
  const RequestId id = state->id;
  events_.push(raw::InboundRequest{conn.peer, conn.id, id, std::move(request).value(),
                                   std::make_shared<ResponseChannel>(std::move(state))});
}

Status Exchange::send_response(ResponseChannel& channel, Bytes response) {
  if (!channel.is_open()) return Error("response channel closed");
  // Set before the write begins, so a second call is refused at once. Success here means accepted:
  // the result follows as ResponseSent or InboundFailure.
  channel.state_->answered = true;
  asio::co_spawn(swarm_.executor(), respond(channel.state_, std::move(response)), asio::detached);
  channel.state_.reset();
  return ok_status();
}

void Exchange::fail_inbound(ResponseChannel& channel, std::string error) {
  // Empty once a response was accepted or a failure reported, which makes a repeated call do
  // nothing.
  if (!channel.state_) return;
  auto state = std::move(channel.state_);
  state->answered = true;
  state->stream->reset();
  events_.push(raw::InboundFailure{state->peer, state->id, std::move(error)});
}

asio::awaitable<void> Exchange::respond(std::shared_ptr<ChannelState> state, Bytes response) {
  auto alive = alive_;
  auto st = co_await state->stream->write_all(response);
  if (st.ok()) st = co_await state->stream->close_write();
  if (!*alive) co_return;
  // Without a timeout the else branch is reached only when st failed, so st.error() is valid
  // there.
  if (st.ok() && !state->timed_out) events_.push(raw::ResponseSent{state->peer, state->id});
  else events_.push(raw::InboundFailure{state->peer, state->id, state->timed_out ? "timed out" : st.error().message()});
}

}  // namespace kovra::p2p::request_response
