#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "p2p/swarm/behaviour.h"
#include "p2p/core/deadline.h"
#include "p2p/core/source_rate_limiter.h"
#include "p2p/swarm/swarm.h"

namespace kovra::p2p::request_response {

struct Config {
  std::string protocol_id;
  std::size_t max_request_size = 1'048'576;
  std::size_t max_response_size = 10'485'760;
  // For each exchange, from opening the stream to the end of the response.
  std::chrono::milliseconds timeout{10'000};
  // Streams of this protocol per connection, inbound and outbound together.
  std::size_t max_concurrent_streams = 100;
  // How often one peer, and one address, may open an exchange to be
  // served; none: as often as the stream limit lets it. An inbound stream
  // past its source's rate is reset unread and reported as an inbound
  // failure ("rate limited"), so its request never costs the handler any
  // work. The protocol's user chooses the rates by what serving costs.
  std::optional<SourceRates> inbound_rates;
};

using RequestId = std::uint64_t;

struct ChannelState;

// Answers one inbound request, once. Dropping it unanswered resets the
// stream, so the requester sees a failure instead of waiting.
class ResponseChannel {
 public:
  explicit ResponseChannel(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
  ResponseChannel(ResponseChannel&&) = default;
  ResponseChannel& operator=(ResponseChannel&&) = default;
  ~ResponseChannel();

  // False once answered, timed out or the peer is gone.
  bool is_open() const;

 private:
  friend class Exchange;
  std::shared_ptr<ChannelState> state_;
};

// The five things that can happen to exchanges, with messages as bytes.
namespace raw {
struct InboundRequest {
  PeerId peer;
  ConnectionId connection;
  RequestId request_id;
  Bytes request;
  std::shared_ptr<ResponseChannel> channel;
};
struct InboundResponse {
  PeerId peer;
  RequestId request_id;
  Bytes response;
};
struct OutboundFailure {
  PeerId peer;
  RequestId request_id;
  std::string error;
};
struct InboundFailure {
  PeerId peer;
  RequestId request_id;
  std::string error;
};
struct ResponseSent {
  PeerId peer;
  RequestId request_id;
};
using Event = std::variant<InboundRequest, InboundResponse, OutboundFailure, InboundFailure, ResponseSent>;
}  // namespace raw

// One request-response protocol in both directions: the writer writes the
// whole message and closes its side, the reader reads to the end of the
// stream (within the size limits).
class Exchange : public Behaviour {
 public:
  // swarm must outlive this member.
  Exchange(Swarm& swarm, Config config);
  ~Exchange() override;

  std::optional<raw::Event> poll() { return events_.poll(); }

  // Sends request to a connected peer; the answer or failure arrives as an
  // event carrying the returned id.
  RequestId send_request(const PeerId& peer, Bytes request);
  // Answers through channel; an error when it is no longer open.
  Status send_response(ResponseChannel& channel, Bytes response);

  std::vector<std::string> inbound_protocols() const override { return {config_.protocol_id}; }
  void on_inbound_stream(const ConnectionInfo& conn, const std::string& protocol,
                         std::shared_ptr<AsyncStream> stream) override;
  void on_connection_closed(const ConnectionInfo& conn) override { streams_.erase(conn.id); }

  // Resets the stream of channel unanswered and reports error as its
  // inbound failure (a request that cannot be decoded).
  void fail_inbound(ResponseChannel& channel, std::string error);

 private:
  friend struct ChannelState;
  asio::awaitable<void> outbound(PeerId peer, RequestId id, Bytes request);
  asio::awaitable<void> inbound(ConnectionInfo conn, std::shared_ptr<AsyncStream> stream);
  asio::awaitable<void> respond(std::shared_ptr<ChannelState> state, Bytes response);
  void release(ConnectionId conn);

  Swarm& swarm_;
  Config config_;
  std::optional<SourceRateLimiter> inbound_limiter_;
  EventQueue<raw::Event> events_;
  std::map<ConnectionId, std::size_t> streams_;
  Signal slot_freed_;
  RequestId next_id_ = 1;
  std::shared_ptr<bool> alive_;
};

// Shared by an inbound exchange and its response channel.
struct ChannelState {
  ChannelState(Exchange* owner, std::shared_ptr<bool> owner_alive, PeerId peer, ConnectionId connection,
               RequestId id, std::shared_ptr<AsyncStream> stream)
      : owner(owner), owner_alive(std::move(owner_alive)), peer(std::move(peer)), connection(connection), id(id),
        stream(std::move(stream)) {}
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;
  Exchange* owner;
  std::shared_ptr<bool> owner_alive;
  PeerId peer;
  ConnectionId connection;
  RequestId id;
  std::shared_ptr<AsyncStream> stream;
  std::unique_ptr<Deadline> deadline;
  bool answered = false;
  bool timed_out = false;
  ~ChannelState();
};

}  // namespace kovra::p2p::request_response
