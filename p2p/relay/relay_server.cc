/*
 * Grants relay reservations and joins two streams into a circuit with a time limit and a byte
 * limit. Each inbound stream gets its own serve_hop coroutine, which reads one request and passes
 * it to reserve or connect; a successful connect spawns two pump coroutines that share one Splice.
 * Admission is decided by state_, and outcomes leave through the events_ queue. Detached
 * coroutines may resume after the server is gone, which is why they keep their own copy of the
 * shared alive_ flag. A circuit opened in state_ must be closed there again on each later exit
 * while the server lives.
 */
#include "p2p/relay/relay_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/relay/circuit.pb.h"
#include "p2p/relay/framing.h"
#include "p2p/relay/voucher.h"
#include "p2p/core/deadline.h"
#include "p2p/core/source_address.h"

namespace kovra::p2p::relay {

namespace {

// How often expired reservations are looked for. A reservation past its
// time admits no circuit anyway; the sweep only frees its slot and keep-alive.
constexpr std::chrono::seconds kSweepInterval{10};

std::string as_string(ByteView b) { return std::string(b.begin(), b.end()); }

// With the default config this announces 120 seconds and 131072 bytes. Reservation replies, stop
// requests and accepted circuits all use it, so both ends are told the same limits.
void set_limit(pb::Limit* limit, const Config& c) {
  limit->set_duration(static_cast<std::uint32_t>(c.circuit_duration.count()));
  limit->set_data(c.circuit_bytes);
}

// The cast carries the number across unchanged, so the enumerators of relay::Status must keep the
// same values as those of pb::Status.
pb::HopMessage hop_status(relay::Status status) {
  pb::HopMessage msg;
  msg.set_type(pb::HopMessage::STATUS);
  msg.set_status(static_cast<pb::Status>(status));
  return msg;
}

Source source_of(const ConnectionInfo& conn) {
  return Source{conn.peer, conn.id, source_address_key(conn.endpoint.remote_address())};
}

}  // namespace

// The two streams of one circuit and the pumps between them.
struct RelayServer::Splice {
  CircuitId id = 0;
  PeerId src, dst;
  std::shared_ptr<AsyncStream> src_stream, dst_stream;
  // Must equal the number of pumps spawned on this splice; the last one to finish closes the
  // circuit. It is a plain int, so the pumps must not run in parallel.
  int running = 2;
  std::string error;
  std::unique_ptr<Deadline> deadline;

  // Ends both directions at once; the first reason is the one reported.
  void cut(const std::string& why) {
    // Resetting the streams makes the other pump's pending read or write fail, and that pump then
    // calls cut again with its own message. Keeping the first text preserves the real cause.
    if (error.empty()) error = why;
    src_stream->reset();
    dst_stream->reset();
  }
};

RelayServer::RelayServer(Swarm& swarm, Config config)
    : swarm_(swarm), state_(config), events_(swarm.waker()), alive_(std::make_shared<bool>(true)) {
  asio::co_spawn(swarm_.executor(), sweep(), asio::detached);
}

// Coroutines still waiting hold the flag through their own shared_ptr, so they can read it after
// this object is destroyed.
RelayServer::~RelayServer() { *alive_ = false; }

void RelayServer::on_inbound_stream(const ConnectionInfo& conn, const std::string&,
                                    std::shared_ptr<AsyncStream> stream) {
  asio::co_spawn(swarm_.executor(), serve_hop(conn, std::move(stream)), asio::detached);
}

void RelayServer::on_connection_closed(const ConnectionInfo& conn) { state_.connection_closed(conn.id); }

// Answers for the connection and not for the peer: a reservation on one connection does not keep
// the same peer's other connections open.
bool RelayServer::keeps_alive(const ConnectionInfo& conn) const { return state_.holds_reservation(conn.id); }

void RelayServer::sweep_now() {
  for (auto& peer : state_.expire(Clock::now())) events_.push(events::ReservationTimedOut{std::move(peer)});
}

asio::awaitable<void> RelayServer::sweep() {
  auto alive = alive_;
  asio::steady_timer timer(swarm_.executor());
  while (*alive) {
    timer.expires_after(kSweepInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!*alive) co_return;
    sweep_now();
  }
}

// Takes conn by value because the coroutine outlives the callback that passed it. reserve and
// connect can borrow it by reference since they are awaited here, while this frame still exists.
asio::awaitable<void> RelayServer::serve_hop(ConnectionInfo conn, std::shared_ptr<AsyncStream> stream) {
  auto alive = alive_;
  const auto timeout = state_.config().handshake_timeout;
  Result<Bytes> raw = Error("not read");
  {
    // A sender that stays silent has its stream reset, which ends the read with an error. The
    // inner block limits this deadline to the read, so it does not run on while the request is
    // served.
    Deadline limit(swarm_.executor(), timeout, [stream] { stream->reset(); });
    raw = co_await read_length_prefixed(*stream, kMaxMessageSize);
  }
  if (!*alive) co_return;
  if (!raw.ok()) {
    stream->reset();
    co_return;
  }
  pb::HopMessage msg;
  if (!msg.ParseFromArray(raw->data(), static_cast<int>(raw->size())) || !msg.has_type()) {
    (void)co_await write_message(*stream, hop_status(Status::kMalformedMessage));
    co_await finish_stream(swarm_.executor(), stream, timeout);
    co_return;
  }
  switch (msg.type()) {
    case pb::HopMessage::RESERVE:
      co_await reserve(conn, stream);
      break;
    case pb::HopMessage::CONNECT:
      if (!msg.has_peer() || !msg.peer().has_id()) {
        events_.push(events::CircuitDenied{conn.peer, std::nullopt, Status::kMalformedMessage});
        (void)co_await write_message(*stream, hop_status(Status::kMalformedMessage));
        co_await finish_stream(swarm_.executor(), stream, timeout);
        break;
      }
      co_await connect(conn, stream, to_bytes(msg.peer().id()));
      break;
    default:
      (void)co_await write_message(*stream, hop_status(Status::kUnexpectedMessage));
      co_await finish_stream(swarm_.executor(), stream, timeout);
  }
}

asio::awaitable<void> RelayServer::reserve(const ConnectionInfo& conn, std::shared_ptr<AsyncStream> stream) {
  auto alive = alive_;
  const Config& config = state_.config();
  // Expired slots are freed before the request is judged, so a newcomer need not wait up to ten
  // seconds for the next timed sweep.
  sweep_now();
  const auto outcome = state_.reserve(source_of(conn), Clock::now());
  if (outcome.status != Status::kOk) {
    events_.push(events::ReservationDenied{conn.peer, outcome.status});
    (void)co_await write_message(*stream, hop_status(outcome.status));
    if (*alive) co_await finish_stream(swarm_.executor(), stream, config.handshake_timeout);
    co_return;
  }
  const auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Wall-clock Unix seconds, because the client has to interpret it; state_ is given Clock time
  // instead. The same value goes into the reply and the signed voucher, so the two agree.
  const auto expire = static_cast<std::uint64_t>((unix_now + config.reservation_duration).count());

  pb::HopMessage msg = hop_status(Status::kOk);
  auto* reservation = msg.mutable_reservation();
  reservation->set_expire(expire);
  const PeerId& self = swarm_.local_peer_id();
  for (const auto& addr : swarm_.listen_addresses()) {
    reservation->add_addrs(as_string(addr.with_peer_id(self).to_bytes()));
  }
  reservation->set_voucher(as_string(Voucher{self, conn.peer, expire}.seal(swarm_.identity())));
  set_limit(msg.mutable_limit(), config);
  // Pushed before the write, whose result is ignored: the reservation stands in state_ even if the
  // client never gets the reply.
  events_.push(events::ReservationAccepted{conn.peer, outcome.renewed});
  (void)co_await write_message(*stream, msg);
  if (*alive) co_await finish_stream(swarm_.executor(), stream, config.handshake_timeout);
}

asio::awaitable<void> RelayServer::deny_circuit(const ConnectionInfo& conn, std::shared_ptr<AsyncStream> stream,
                                                std::optional<PeerId> dst, Status status) {
  auto alive = alive_;
  events_.push(events::CircuitDenied{conn.peer, std::move(dst), status});
  (void)co_await write_message(*stream, hop_status(status));
  if (*alive) co_await finish_stream(swarm_.executor(), stream, state_.config().handshake_timeout);
}

asio::awaitable<void> RelayServer::connect(const ConnectionInfo& conn, std::shared_ptr<AsyncStream> stream,
                                           Bytes dst_id) {
  auto alive = alive_;
  const Config& config = state_.config();
  const auto ex = swarm_.executor();
  auto dst = PeerId::from_bytes(dst_id);
  if (!dst.ok()) {
    co_await deny_circuit(conn, stream, std::nullopt, Status::kMalformedMessage);
    co_return;
  }
  // From here on the circuit counts in state_. A failed handshake, a failed reply to the source
  // and the last pump to finish each give it back with close_circuit.
  const auto circuit = state_.open_circuit(source_of(conn), *dst, Clock::now());
  if (circuit.status != Status::kOk) {
    co_await deny_circuit(conn, stream, *dst, circuit.status);
    co_return;
  }

  // Ask the target to accept the circuit on the connection it reserved on.
  std::shared_ptr<AsyncStream> stop;
  {
    std::vector<std::string> protocols{std::string(kStopProtocol)};
    auto opened = co_await swarm_.open_stream(circuit.dst_connection, std::move(protocols));
    if (!*alive) co_return;
    if (opened.ok()) stop = opened->stream;
  }
  bool accepted = false;
  if (stop) {
    pb::StopMessage req;
    req.set_type(pb::StopMessage::CONNECT);
    req.mutable_peer()->set_id(as_string(conn.peer.bytes()));
    set_limit(req.mutable_limit(), config);
    // One deadline covers both the request and the answer. When it fires, the reset leaves resp
    // empty and the source is told kConnectionFailed, just as when the target refuses.
    Deadline limit(ex, config.handshake_timeout, [stop] { stop->reset(); });
    auto st = co_await write_message(*stop, req);
    std::optional<pb::StopMessage> resp;
    if (st.ok()) resp = co_await read_message<pb::StopMessage>(*stop);
    if (!*alive) co_return;
    accepted = resp && resp->type() == pb::StopMessage::STATUS && resp->status() == pb::OK;
  }
  if (!accepted) {
    if (stop) stop->reset();
    state_.close_circuit(circuit.id);
    co_await deny_circuit(conn, stream, *dst, Status::kConnectionFailed);
    co_return;
  }
  pb::HopMessage ok = hop_status(Status::kOk);
  set_limit(ok.mutable_limit(), config);
  // The pumps start only after this write, so no byte from the target can reach the source ahead
  // of the status message.
  auto st = co_await write_message(*stream, ok);
  if (!*alive) co_return;
  if (!st.ok()) {
    stop->reset();
    stream->reset();
    state_.close_circuit(circuit.id);
    events_.push(events::CircuitClosed{conn.peer, *dst, st.error().message()});
    co_return;
  }
  events_.push(events::CircuitAccepted{conn.peer, *dst});

  auto splice = std::make_shared<Splice>(Splice{circuit.id, conn.peer, *dst, stream, stop, 2, {}, nullptr});
  // The splice owns the deadline and the deadline owns this callback, so a shared_ptr here would
  // form a cycle. The weak one also makes a late firing harmless once the splice is gone.
  splice->deadline = std::make_unique<Deadline>(ex, config.circuit_duration, [weak = std::weak_ptr<Splice>(splice)] {
    if (auto s = weak.lock()) s->cut("circuit time limit reached");
  });
  asio::co_spawn(ex, pump(splice, stream, stop), asio::detached);
  asio::co_spawn(ex, pump(splice, stop, stream), asio::detached);
}

asio::awaitable<void> RelayServer::pump(std::shared_ptr<Splice> splice, std::shared_ptr<AsyncStream> from,
                                        std::shared_ptr<AsyncStream> to) {
  auto alive = alive_;
  // Counted per pump, so each direction has the full allowance. With 131072 bytes and full reads,
  // eight rounds of 16384 bring it to 0 and the ninth read asks for a single byte.
  std::uint64_t remaining = state_.config().circuit_bytes;
  std::uint8_t buf[16384];
  for (;;) {
    // With the allowance spent, one more byte tells a clean end (the
    // sender closes) from an overrun.
    const std::size_t want = remaining == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, remaining));
    auto n = co_await from->read_some(std::span<std::uint8_t>(buf, want));
    if (!*alive) co_return;
    if (!n.ok()) {
      splice->cut(n.error().message());
      break;
    }
    // A clean end closes only this direction. The other pump keeps running, so a target can still
    // answer after the source has finished sending.
    if (*n == 0) {
      (void)co_await to->close_write();
      if (!*alive) co_return;
      break;
    }
    // The extra byte is dropped, not forwarded, so the receiver never gets more than
    // circuit_bytes.
    if (remaining == 0) {
      splice->cut("circuit data limit reached");
      break;
    }
    remaining -= *n;
    auto st = co_await to->write_all(ByteView(buf, *n));
    if (!*alive) co_return;
    if (!st.ok()) {
      splice->cut(st.error().message());
      break;
    }
  }
  // The first pump to end leaves here; the second stops the timer, frees the circuit and reports
  // it once. The error is empty when both directions ended cleanly.
  if (--splice->running > 0) co_return;
  splice->deadline.reset();
  state_.close_circuit(splice->id);
  events_.push(events::CircuitClosed{splice->src, splice->dst, splice->error});
}

}  // namespace kovra::p2p::relay
