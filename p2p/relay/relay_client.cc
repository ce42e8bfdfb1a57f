/*
 * Opens outgoing circuits through relays and accepts the ones relays bring, handing each on as a
 * raw stream to be upgraded. A dial goes from the transport over the shared link to the member,
 * which connects to the relay, sends a hop CONNECT and returns the stream once the relay agrees.
 * Inbound stop streams are served in a detached coroutine that answers and passes the circuit to
 * the swarm. Both coroutines can outlive the member, so they keep their own reference to its alive
 * flag and test it after waiting, before they touch members again.
 */
#include "p2p/relay/relay_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/core/deadline.h"
#include "p2p/relay/circuit_address.h"
#include "p2p/relay/framing.h"

namespace kovra::p2p::relay {

// What the transport knows of its member: nothing once the member is gone.
struct ClientLink {
  RelayClient* client = nullptr;
};

namespace {

// The stream of a circuit as the raw stream of a new connection: the swarm
// wants to own its raw streams, while the muxer of the relay connection
// keeps its own reference to the hop or stop stream.
class CircuitStream : public AsyncStream {
 public:
  explicit CircuitStream(std::shared_ptr<AsyncStream> inner) : inner_(std::move(inner)) {}
  asio::awaitable<kovra::Status> write_all(ByteView data) override { co_return co_await inner_->write_all(data); }
  asio::awaitable<kovra::Status> close_write() override { co_return co_await inner_->close_write(); }
  void reset() override { inner_->reset(); }
  bool is_reset() const override { return inner_->is_reset(); }

 protected:
  asio::awaitable<Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override {
    co_return co_await inner_->read_some(buf);
  }

 private:
  std::shared_ptr<AsyncStream> inner_;
};

}  // namespace

std::unique_ptr<AsyncStream> circuit_stream(std::shared_ptr<AsyncStream> stream) {
  return std::make_unique<CircuitStream>(std::move(stream));
}

RelayClientPair make_relay_client(Swarm& swarm, ClientConfig config) {
  // Both halves hold this link, so the transport can outlive the member: the member's destructor
  // clears the pointer and the transport then refuses to dial.
  auto link = std::make_shared<ClientLink>();
  RelayClientPair pair;
  pair.behaviour.reset(new RelayClient(swarm, config, link));
  pair.transport.reset(new RelayTransport(swarm, link));
  return pair;
}

RelayClient::RelayClient(Swarm& swarm, ClientConfig config, std::shared_ptr<ClientLink> link)
    : swarm_(swarm),
      config_(config),
      link_(std::move(link)),
      events_(swarm.waker()),
      alive_(std::make_shared<bool>(true)) {
  link_->client = this;
}

// Sets the flag for coroutines still suspended and clears the link for the transport; neither may
// reach this object afterwards.
RelayClient::~RelayClient() {
  *alive_ = false;
  link_->client = nullptr;
}

bool RelayTransport::can_dial(const Multiaddr& address) const {
  if (link_->client == nullptr) return false;
  auto circuit = parse_circuit_address(address);
  if (!circuit.ok()) return false;
  // A bare /p2p/<relay id> can only use a connection that is already open.
  if (circuit->relay.components().size() == 1) return true;
  // The relay part holds no p2p-circuit, so if the swarm puts this question to the same transport
  // again, the parse fails and it goes no deeper.
  return swarm_.can_dial(circuit->relay);
}

asio::awaitable<Result<std::unique_ptr<AsyncStream>>> RelayTransport::dial(
    const Multiaddr& address, std::chrono::steady_clock::time_point deadline) {
  if (link_->client == nullptr) co_return Error("this node does not dial through relays");
  co_return co_await link_->client->open_circuit(address, deadline);
}

asio::awaitable<Result<std::unique_ptr<AsyncStream>>> RelayClient::open_circuit(
    Multiaddr address, std::chrono::steady_clock::time_point deadline) {
  // A copy of the pointer in the coroutine's frame, readable even after the member is destroyed.
  auto alive = alive_;
  auto circuit = parse_circuit_address(address);
  if (!circuit.ok()) co_return circuit.error();
  if (!circuit->target) co_return Error("relayed address names no target: " + address.to_string());
  const PeerId target = *circuit->target;
  const PeerId relay = circuit->relay_peer;
  const std::string relay_text = relay.to_base58();
  // These refusals come before the entry in opening_ is made, so they have nothing to undo.
  if (target == swarm_.local_peer_id()) co_return Error("cannot dial ourselves through a relay");
  if (relay == target) co_return Error("relay and target are the same peer");

  if (auto why = already_there(relay, target)) co_return Error(*why);
  // Until the connection over the circuit is up (the upgrade follows this
  // call), a second dial of the same circuit is refused; a start-up that
  // finds the same peer in several lists dials it several times at once.
  const auto key = std::make_pair(relay, target);
  // Twice the time left: with 10 s until the deadline the entry lapses after 20 s, which leaves
  // room for the upgrade that follows the hop exchange.
  opening_[key] = deadline + (deadline - std::chrono::steady_clock::now());
  auto fail = [&](std::string why) {
    opening_.erase(key);
    return Error(std::move(why));
  };

  auto connection = co_await swarm_.connect(circuit->relay);
  // Tested before fail is used, since fail erases from opening_, a member of this object.
  if (!*alive) co_return Error("relay client gone");
  if (!connection.ok()) co_return fail("cannot reach relay " + relay_text + ": " + connection.error().message());

  std::vector<std::string> protocols{std::string(kHopProtocol)};
  auto opened = co_await swarm_.open_stream(*connection, std::move(protocols));
  if (!*alive) co_return Error("relay client gone");
  if (!opened.ok()) co_return fail("relay " + relay_text + " offers no circuit: " + opened.error().message());
  std::shared_ptr<AsyncStream> stream = opened->stream;

  std::optional<pb::HopMessage> answer;
  {
    // The block ends the deadline as soon as the answer is in; left running, it could reset a
    // stream that already carries the relayed connection.
    Deadline limit(swarm_.executor(), deadline, [stream] { stream->reset(); });
    auto sent = co_await write_message(*stream, connect_request(target));
    if (sent.ok()) answer = co_await read_message<pb::HopMessage>(*stream);
  }
  if (!*alive) co_return Error("relay client gone");
  auto granted = read_connect_answer(answer);
  if (!granted.ok()) {
    // A refusal ends the exchange: nothing may stay open on the relay
    // connection and keep it from going idle.
    stream->reset();
    co_return fail("relay " + relay_text + ": " + granted.error().message());
  }
  events_.push(client_events::OutboundCircuitEstablished{relay, target, *granted});
  co_return circuit_stream(std::move(stream));
}

std::optional<std::string> RelayClient::already_there(const PeerId& relay, const PeerId& target) {
  const std::string where = target.to_base58() + " through relay " + relay.to_base58();
  // An entry whose time ran out is removed here, when the same pair is asked for again; no timer
  // does it.
  auto it = opening_.find({relay, target});
  if (it != opening_.end()) {
    if (std::chrono::steady_clock::now() < it->second) return "a circuit to " + where + " is being opened";
    opening_.erase(it);
  }
  for (const auto& c : swarm_.connections()) {
    if (c.peer != target || !c.endpoint.is_relayed()) continue;
    auto via = parse_circuit_address(c.endpoint.remote_address());
    if (via.ok() && via->relay_peer == relay) return "already connected to " + where;
  }
  return std::nullopt;
}

void RelayClient::on_connection_established(const ConnectionInfo& conn) {
  if (!conn.endpoint.dialer || !conn.endpoint.is_relayed()) return;
  // The dialed address may stop at p2p-circuit, so the target half of the key comes from
  // conn.peer. From here on already_there finds the circuit among the swarm's connections.
  if (auto via = parse_circuit_address(conn.endpoint.address); via.ok()) opening_.erase({via->relay_peer, conn.peer});
}

void RelayClient::on_inbound_stream(const ConnectionInfo& conn, const std::string&,
                                    std::shared_ptr<AsyncStream> stream) {
  asio::co_spawn(swarm_.executor(), serve_stop(conn, std::move(stream)), asio::detached);
}

asio::awaitable<void> RelayClient::serve_stop(ConnectionInfo conn, std::shared_ptr<AsyncStream> stream) {
  auto alive = alive_;
  const auto ex = swarm_.executor();
  std::optional<pb::StopMessage> request;
  {
    Deadline limit(ex, config_.stop_timeout, [stream] { stream->reset(); });
    request = co_await read_message<pb::StopMessage>(*stream);
  }
  if (!*alive) co_return;
  auto parsed = read_stop_request(request);
  if (auto* refused = std::get_if<Status>(&parsed)) {
    events_.push(client_events::InboundCircuitDenied{conn.peer, *refused});
    // After a timeout the deadline has reset the stream and there is nobody left to answer; the
    // denial is still reported.
    if (stream->is_reset()) co_return;
    (void)co_await write_message(*stream, stop_status(*refused));
    if (*alive) co_await finish_stream(ex, stream, config_.stop_timeout);
    co_return;
  }
  StopRequest circuit = std::get<StopRequest>(std::move(parsed));
  // A source that is ourselves or the relay parses well but makes no sense as the far end of a
  // circuit, so it is answered as malformed.
  if (circuit.src == swarm_.local_peer_id() || circuit.src == conn.peer) {
    events_.push(client_events::InboundCircuitDenied{conn.peer, Status::kMalformedMessage});
    (void)co_await write_message(*stream, stop_status(Status::kMalformedMessage));
    if (*alive) co_await finish_stream(ex, stream, config_.stop_timeout);
    co_return;
  }
  kovra::Status answered = Error("not sent");
  {
    Deadline limit(ex, config_.stop_timeout, [stream] { stream->reset(); });
    // The answer must go out before the stream is handed over: from the OK on, its bytes belong to
    // the relayed connection.
    answered = co_await write_message(*stream, stop_status(Status::kOk));
  }
  if (!*alive) co_return;
  if (!answered.ok()) {
    stream->reset();
    co_return;
  }
  // The circuit arrived over the relay connection; the addresses say so.
  const Multiaddr via = conn.endpoint.remote_address().without_peer_id().with_peer_id(conn.peer).with(
      Component::bare(Protocol::kP2pCircuit));
  ConnectedPoint endpoint{false, {}, via, via.with_peer_id(circuit.src)};
  events_.push(client_events::InboundCircuitEstablished{conn.peer, circuit.src, circuit.limit});
  // Noise must prove that the far end is the peer the relay named.
  swarm_.accept_upgraded(circuit_stream(std::move(stream)), std::move(endpoint), circuit.src);
}

}  // namespace kovra::p2p::relay
