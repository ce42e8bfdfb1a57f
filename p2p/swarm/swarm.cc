/*
 * Accepts and dials peer connections over TCP, WebSocket, QUIC and WebRTC-direct, and keeps the
 * table of live ones. TCP and WebSocket streams go through upgrade(), while QUIC and WebRTC
 * connections arrive secure and multiplexed; both routes meet in add_connection(), which records
 * the connection, starts its muxer and tells the behaviours. From then on the muxer's callbacks
 * drive the work: an inbound stream is rate-checked, negotiated and handed to the behaviour that
 * owns its protocol, and the close callback undoes the bookkeeping. Coroutines and callbacks hold
 * a copy of the alive_ flag, which the destructor clears, and test it before they touch the Swarm
 * again.
 */
#include "p2p/swarm/swarm.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <set>

#include "p2p/multistream/negotiate.h"
#include "p2p/core/deadline.h"
#include "p2p/core/ip_scope.h"
#include "p2p/core/source_address.h"
#include "runtime/accept_backoff.h"
#include "p2p/swarm/upgrade.h"
#include "p2p/transport/quic/transport.h"
#include "p2p/transport/webrtc_direct/transport.h"
#include "p2p/transport/tcp/socket_closer.h"
#include "p2p/transport/tcp/transport.h"
#include "p2p/transport/ws/websocket.h"

namespace kovra::p2p {

// One entry of the connection table, put in by add_connection() and taken out by
// on_connection_closed(). Closing the muxer does not itself erase the entry, so an entry can be
// found whose muxer is already closed; connect() and open_stream() test is_closed() for that
// reason.
struct Swarm::Connection {
  Connection(ConnectionInfo info, std::shared_ptr<MuxedConnection> muxer, std::optional<asio::ip::address> source,
             StreamOpenLimits limits)
      : info(std::move(info)),
        muxer(std::move(muxer)),
        inbound_source(source),
        stream_opens(limits, std::chrono::steady_clock::now()) {}

  ConnectionInfo info;
  std::shared_ptr<MuxedConnection> muxer;
  // Inbound streams whose protocol is still being settled. on_inbound_stream() raises it and
  // negotiate_inbound() lowers it, whether or not a protocol was agreed. While it is above zero,
  // idle_watch() takes the connection to be in use.
  std::size_t negotiating_inbound = 0;
  // Where an inbound connection is counted; none for our own dials and
  // relayed ones.
  std::optional<asio::ip::address> inbound_source;
  // Charged for inbound streams whichever side dialled, unlike the per-address rate, which needs
  // inbound_source.
  StreamOpenRate stream_opens;
};

// A TCP acceptor (plain or WebSocket), a QUIC socket or a WebRTC-direct one.
struct Swarm::Listener {
  ListenerId id;
  // Exactly one of acceptor, quic and webrtc is set, and the destructor tells the kinds of
  // listener apart by that.
  std::optional<asio::ip::tcp::acceptor> acceptor;
  bool websocket = false;
  // Taken from the bound socket, not from the address asked for; announced as NewListenAddr and
  // returned by listen_addresses().
  std::vector<Multiaddr> addresses;
  std::shared_ptr<quic::Transport> quic;
  std::shared_ptr<webrtc_direct::Endpoint> webrtc;
};

// State shared by the parallel workers of one dial_peer() call. Each takes addresses from the
// front of pending until one has connected or none is left. With five addresses and a limit of
// two, two workers start on the first two, and a worker whose attempt fails goes on to the third.
struct Swarm::PeerDial {
  PeerId peer;
  std::deque<Multiaddr> pending;
  std::size_t running = 0;
  bool connected = false;
  // Overwritten by each failed attempt, so the final failure carries the latest error and the
  // address it belongs to.
  std::string last_error;
  // Handed to dial_once(), where it makes this side the listener of the upgrade although it opened
  // the connection.
  bool as_listener = false;
};

namespace {

// Has co_await store the error in ec where it would otherwise throw. ec is held by reference and
// must outlive the operation.
auto with_ec(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Starts a coroutine that nobody waits for. co_spawn keeps the function object until the coroutine
// ends, so the captures of a lambda passed here stay valid across its suspensions. With detached
// the outcome is dropped, so failures have to be reported from inside.
template <typename F>
void spawn(asio::any_io_executor ex, F&& f) {
  asio::co_spawn(ex, std::forward<F>(f), asio::detached);
}

}  // namespace

// Some members are initialised from others: local_peer_ reads identity_, and connection_memory_
// reads config_. The class must therefore declare identity_ and config_ ahead of them, since
// declaration order decides, not the order of this list.
Swarm::Swarm(asio::any_io_executor ex, Ed25519Keypair identity, SwarmConfig config)
    : ex_(ex),
      identity_(std::move(identity)),
      local_peer_(PeerId::from_public_key(identity_.public_key())),
      config_(config),
      remote_memory_(config.remote_memory),
      stream_opens_by_source_(config.inbound_stream_opens_per_ip),
      connection_memory_(config_.trim_after_freed, runtime::heap_trimmer()),
      waker_(ex),
      tcp_reuse_(std::make_shared<tcp::PortReuse>()),
      alive_(std::make_shared<bool>(true)) {
  const tcp::TcpConfig tcp_config{config_.listen_backlog, config_.tcp_nodelay};
  // Must stay the first entry: dial_once() compares with transports_.front() to see whether a
  // fresh-port dial concerns plain TCP.
  transports_.push_back(std::make_unique<tcp::TcpTransport>(ex_, tcp_config, tcp_reuse_));
  transports_.push_back(std::make_unique<ws::WsTransport>(ex_, tcp_config, config_.websocket_max_frame));
  // Has the same settings but no PortReuse, so its dials are not tied to the listening ports. It
  // stays out of transports_, where transport_for() could pick it for ordinary dials.
  tcp_fresh_ = std::make_unique<tcp::TcpTransport>(ex_, tcp_config);
}

// Appended behind the built-in transports, which therefore win when both can dial an address.
void Swarm::add_transport(std::unique_ptr<Transport> transport) { transports_.push_back(std::move(transport)); }

// The first match in order of registration. The pointer is owned by transports_, and it is null
// when none fits.
Transport* Swarm::transport_for(const Multiaddr& address) const {
  for (const auto& t : transports_) {
    if (t->can_dial(address)) return t.get();
  }
  return nullptr;
}

bool Swarm::can_dial(const Multiaddr& address) const { return dialable(address).ok(); }

// Clears the flag first, so that callbacks and coroutines that run during or after the teardown
// leave the Swarm alone. Acceptors close next, then the connections, and after them the QUIC and
// WebRTC sockets that some of those connections run over.
Swarm::~Swarm() {
  *alive_ = false;
  for (auto& [id, l] : listeners_) {
    // The overload that takes an error code is used because an exception must not leave a
    // destructor.
    boost::system::error_code ec;
    if (l->acceptor) l->acceptor->close(ec);
  }
  // With the flag down, a close callback that runs right here skips on_connection_closed(), which
  // would otherwise erase from the map this loop is walking.
  for (auto& [id, c] : connections_) c->muxer->close();
  for (auto& [id, l] : listeners_) {
    if (l->quic) l->quic->shut_down();
  }
  for (auto& d : quic_dialers_) d->shut_down();
  for (auto& [id, l] : listeners_) {
    if (l->webrtc) l->webrtc->shut_down();
  }
  for (auto& d : webrtc_dialers_) d->shut_down();
}

// Keeps a bare pointer, so the behaviour must outlive its use here. The order of these calls is
// the order in which behaviours are notified, and it settles who serves a protocol that two of
// them name.
void Swarm::add_behaviour(Behaviour& member) {
  members_.push_back(&member);
  // Drops the cached table, which lacks the new member's protocols; the next lookup builds it
  // again.
  protocol_owners_.reset();
}

// Builds the table on first use and keeps it until add_behaviour() drops it. References and
// iterators into it end with that, so take them anew after a suspension and do not hold them
// across one.
const Swarm::ProtocolOwners& Swarm::protocol_owners() const {
  if (!protocol_owners_) {
    ProtocolOwners owners;
    // The first member to name a protocol serves it.
    for (auto* m : members_) {
      for (auto& p : m->inbound_protocols()) owners.emplace(std::move(p), m);
    }
    protocol_owners_ = std::move(owners);
  }
  return *protocol_owners_;
}

// The event is queued before the waker is notified, so whoever wakes finds it there.
void Swarm::emit(SwarmEvent e) {
  events_.push_back(std::move(e));
  waker_.notify();
}

// Takes the oldest event and does not wait; an empty result means the queue is drained.
std::optional<SwarmEvent> Swarm::poll_event() {
  if (events_.empty()) return std::nullopt;
  SwarmEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Tries the address as QUIC, then as WebRTC-direct, then as TCP or WebSocket, so an address that
// fits none of them fails with the TCP parser's error. Binding happens during the call: once an id
// is returned, the socket is bound and its NewListenAddr events are queued.
Result<ListenerId> Swarm::listen(const Multiaddr& address) {
  if (address.peer_id()) return Error("cannot listen on an address with a peer id");
  if (quic::quic_target(address).ok()) return listen_quic(address);
  if (webrtc_direct::webrtc_target(address).ok()) return listen_webrtc(address);
  auto target = tcp::tcp_target(address);
  if (!target.ok()) return target.error();
  auto acceptor = tcp::bind_listener(ex_, *target, {config_.listen_backlog, config_.tcp_nodelay});
  if (!acceptor.ok()) return acceptor.error();
  const ListenerId id = next_listener_++;
  auto l = std::make_shared<Listener>(Listener{id, std::move(acceptor).value(), target->websocket, {}, nullptr, nullptr});
  // Read back from the bound socket, so a listen on port 0 announces the port the system chose.
  for (const auto& ep : tcp::concrete_endpoints(l->acceptor->local_endpoint())) {
    l->addresses.push_back(tcp::multiaddr_of(ep, target->websocket));
  }
  listeners_[id] = l;
  // WebSocket dials keep ephemeral ports: nothing punches holes for them.
  if (!target->websocket) tcp_reuse_->add(l->acceptor->local_endpoint());
  for (const auto& a : l->addresses) emit(swarm_event::NewListenAddr{id, a});
  // The loop shares ownership of the listener, so the acceptor exists for as long as an accept
  // waits on it. Closing the acceptor is what ends the loop.
  spawn(ex_, [this, l, alive = alive_]() -> asio::awaitable<void> {
    if (*alive) co_await accept_loop(l);
  });
  return id;
}

// The names are the keys of the owner table, so a protocol that several behaviours name is listed
// once.
std::vector<std::string> Swarm::supported_protocols() const {
  std::vector<std::string> all;
  for (const auto& [protocol, owner] : protocol_owners()) all.push_back(protocol);
  return all;
}

// Gives the reason to turn an inbound connection away, or nothing if it may come in. accept_loop()
// asks with handshakes under way included. add_connection() asks without them, because an accepted
// socket still holds its pending slot at that point and would count against itself.
std::optional<std::string> Swarm::inbound_refusal(const std::optional<asio::ip::address>& source,
                                                  bool with_pending) const {
  const std::size_t pending_total = with_pending ? pending_inbound_.total() : 0;
  // With a maximum of 100, 90 connections and 10 handshakes under way make 100, and the next
  // socket is refused.
  if (connections_.size() + pending_total >= config_.max_connections) return "too many connections";
  // A relayed connection has no source address: the total limit above holds for it, the
  // per-address ones below do not.
  if (!source) return std::nullopt;
  if (!stream_opens_by_source_.admits_connections(*source, RateClock::now())) return "stream churn from this address";
  const std::size_t pending_from = with_pending ? pending_inbound_.from(*source) : 0;
  // With 8 allowed per address, 5 connections and 3 pending handshakes from it leave no room for
  // another.
  if (inbound_by_source_.from(*source) + pending_from >= config_.max_inbound_connections_per_ip) {
    return "too many connections from this address";
  }
  return std::nullopt;
}

std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& [id, l] : listeners_) out.insert(out.end(), l->addresses.begin(), l->addresses.end());
  return out;
}

// Serves one TCP or WebSocket listener until its acceptor closes. The limits are checked before
// any handshake, and each admitted socket gets a coroutine of its own, so a slow peer does not
// hold up the next accept. The flag is copied to a local because the member itself cannot be read
// once the Swarm is destroyed.
asio::awaitable<void> Swarm::accept_loop(std::shared_ptr<Listener> l) {
  auto alive = alive_;
  runtime::AcceptBackoff backoff(config_.accept_retry_first, config_.accept_retry_longest);
  asio::steady_timer pause(ex_);
  tcp::SocketCloser& refused = tcp::SocketCloser::of(ex_);
  for (;;) {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket = co_await l->acceptor->async_accept(with_ec(ec));
    // Comes before the look at ec: the destructor closes the acceptor, and this wait may then
    // finish when the listener table and the configuration are gone.
    if (!*alive) co_return;
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // The step says separately whether to report and how long to pause. A lasting error, such as
      // running out of file descriptors, makes the next accept fail at once, and without a pause
      // the loop would spin.
      const auto step = backoff.on_error(ec);
      if (step.report) emit(swarm_event::ListenerError{l->id, "accept: " + ec.message()});
      if (step.wait.count() > 0) {
        pause.expires_after(step.wait);
        co_await pause.async_wait(with_ec(ec));
        if (!*alive) co_return;
      }
      continue;
    }
    boost::system::error_code lec, rec;
    const auto local_ep = socket.local_endpoint(lec);
    const auto remote_ep = socket.remote_endpoint(rec);
    // The peer may have left between the accept and this point, and then its endpoint cannot be
    // read. The socket is closed by its destructor, without an event.
    if (lec || rec) continue;
    Multiaddr local = tcp::multiaddr_of(local_ep, l->websocket);
    Multiaddr remote = tcp::multiaddr_of(remote_ep, l->websocket);
    // Counted from the accept, so the WebSocket upgrade and the libp2p
    // upgrade share one slot and one deadline.
    const asio::ip::address source = remote_ep.address();
    if (!pending_inbound_.has_room(source, config_.max_pending_inbound_handshakes,
                                   config_.max_pending_inbound_handshakes_per_ip)) {
      refused.close(socket);
      emit(swarm_event::IncomingConnectionError{local, remote, "too many pending handshakes"});
      continue;
    }
    // Handshakes under way count as connections: each may become one, and
    // refusing now costs no Noise handshake.
    if (auto why = inbound_refusal(source, true)) {
      refused.close(socket);
      emit(swarm_event::IncomingConnectionError{local, remote, std::move(*why)});
      continue;
    }
    tcp::configure_socket(socket, {config_.listen_backlog, config_.tcp_nodelay});
    // Taken before the coroutine is spawned, so the next pass of the loop already counts this
    // handshake.
    pending_inbound_.add(source);
    spawn(ex_, [this, alive, websocket = l->websocket, s = std::move(socket), local, remote,
                source]() mutable -> asio::awaitable<void> {
      co_await handle_inbound(std::move(s), websocket, std::move(local), std::move(remote));
      if (!*alive) co_return;
      // Given back after handle_inbound() has returned, when a successful connection is already in
      // the table. Released any earlier, it would for a while count as neither pending nor
      // connected, and the limits could be overrun.
      pending_inbound_.remove(source);
    });
  }
}

// Both stages share one deadline: with a time-out of 10 seconds, a WebSocket handshake that takes
// 4 leaves 6 for the upgrade.
asio::awaitable<void> Swarm::handle_inbound(asio::ip::tcp::socket socket, bool websocket, Multiaddr local,
                                            Multiaddr remote) {
  auto alive = alive_;
  const auto deadline = std::chrono::steady_clock::now() + config_.upgrade_timeout;
  std::unique_ptr<AsyncStream> raw;
  if (websocket) {
    auto ws = co_await ws::server_accept(std::move(socket), config_.websocket_max_frame, deadline);
    if (!*alive) co_return;
    if (!ws.ok()) {
      emit(swarm_event::IncomingConnectionError{local, remote, ws.error().message()});
      co_return;
    }
    raw = std::move(ws).value();
  } else {
    raw = std::make_unique<tcp::TcpStream>(std::move(socket));
  }
  ConnectedPoint endpoint{false, {}, std::move(local), std::move(remote)};
  co_await upgrade_inbound(std::move(raw), std::move(endpoint), std::nullopt, deadline);
}

// Runs the upgrade as the listening side and passes the result to add_connection(). Accepted
// sockets and streams given to accept_upgraded() both come through here. A failure ends as an
// IncomingConnectionError, since no caller waits for a result.
asio::awaitable<void> Swarm::upgrade_inbound(std::unique_ptr<AsyncStream> raw, ConnectedPoint endpoint,
                                             std::optional<PeerId> expected_peer,
                                             std::chrono::steady_clock::time_point deadline) {
  auto alive = alive_;
  // raw is moved into upgrade() below, so the deadline needs the bare pointer. reset_raw tells
  // whether that pointer may still be used; it is shared so that the callback can read it without
  // relying on this frame.
  AsyncStream* raw_ptr = raw.get();
  auto reset_raw = std::make_shared<bool>(true);
  Result<UpgradedConnection> up = Error("not started");
  {
    // The deadline may only touch the raw stream while the upgrade owns it.
    Deadline limit(ex_, deadline, [raw_ptr, reset_raw] {
      if (*reset_raw) raw_ptr->reset();
    });
    // The false makes this side the listener; dial_once() passes the opposite unless told
    // otherwise.
    up = co_await upgrade(ex_, std::move(raw), false, identity_, std::move(expected_peer), config_.yamux);
    *reset_raw = false;
  }
  if (!*alive) co_return;
  if (!up.ok()) {
    emit(swarm_event::IncomingConnectionError{endpoint.local_addr, endpoint.send_back_addr, up.error().message()});
    co_return;
  }
  add_connection(std::move(up).value(), std::move(endpoint));
}

// Gives a stream that did not come from a listener the same upgrade as an accepted socket. The
// deadline is fixed at the call, so a late start of the coroutine counts against it. The outcome
// is seen through events, and no pending-handshake slot is taken.
void Swarm::accept_upgraded(std::unique_ptr<AsyncStream> raw, ConnectedPoint endpoint,
                            std::optional<PeerId> expected_peer) {
  const auto deadline = std::chrono::steady_clock::now() + config_.upgrade_timeout;
  spawn(ex_, [this, raw = std::move(raw), endpoint = std::move(endpoint), expected_peer = std::move(expected_peer),
              deadline, alive = alive_]() mutable -> asio::awaitable<void> {
    if (*alive) co_await upgrade_inbound(std::move(raw), std::move(endpoint), std::move(expected_peer), deadline);
  });
}

// If the address names a peer, a live connection to that peer is returned whatever address it
// uses, a direct one ahead of a relayed one. Without a peer id there is nothing to match and it
// dials. The caller gets the error as the result; no OutgoingConnectionError is emitted.
asio::awaitable<Result<ConnectionId>> Swarm::connect(Multiaddr address) {
  if (auto peer = address.peer_id()) {
    std::optional<ConnectionId> relayed;
    for (const auto& [id, c] : connections_) {
      if (c->info.peer != *peer || c->muxer->is_closed()) continue;
      if (!c->info.endpoint.is_relayed()) co_return id;
      if (!relayed) relayed = id;
    }
    if (relayed) co_return *relayed;
  }
  if (auto st = dialable(address); !st.ok()) co_return st.error();
  const ConnectionId id = next_connection_++;
  co_return co_await dial_once(id, address, address.peer_id());
}

namespace {

// Tests the shape alone: the second and third components must be udp and quic-v1, whatever comes
// first. The size check guards c[2]. Parsing is left to quic_target().
bool is_quic_address(const Multiaddr& address) {
  const auto& c = address.components();
  return c.size() >= 3 && c[1].protocol == Protocol::kUdp && c[2].protocol == Protocol::kQuicV1;
}

bool is_webrtc_address(const Multiaddr& address) {
  const auto& c = address.components();
  return c.size() >= 3 && c[1].protocol == Protocol::kUdp && c[2].protocol == Protocol::kWebrtcDirect;
}

}  // namespace

// QUIC is built in (it yields connections already secure and multiplexed);
// every other way of dialling is a registered transport.
Status Swarm::dialable(const Multiaddr& address) const {
  // Settled by shape first, so that a malformed QUIC address yields the QUIC parser's own error
  // and not the vaguer "no transport" one.
  if (is_quic_address(address)) {
    auto t = quic::quic_target(address);
    if (!t.ok()) return t.error();
    return ok_status();
  }
  if (is_webrtc_address(address)) {
    // Without the certhash there is nothing to check the listener's
    // certificate against, so such an address cannot be dialled.
    auto t = webrtc_direct::webrtc_target(address);
    if (!t.ok()) return t.error();
    if (!t->certhash) return Error("webrtc-direct address without a certhash: " + address.to_string());
    return ok_status();
  }
  if (transport_for(address) != nullptr) return ok_status();
  return Error("no transport for " + address.to_string());
}

// Returns the id before anything is sent; an error here means that no attempt was made. The
// outcome follows as ConnectionEstablished under the same id, or as OutgoingConnectionError.
// Unlike connect(), it dials even when the peer is already connected.
Result<ConnectionId> Swarm::dial(const Multiaddr& address, DialPort port) {
  if (auto st = dialable(address); !st.ok()) return st.error();
  const ConnectionId id = next_connection_++;
  spawn(ex_, [this, id, address, port, alive = alive_]() -> asio::awaitable<void> {
    if (*alive) co_await run_dial(id, address, port);
  });
  return id;
}

asio::awaitable<void> Swarm::run_dial(ConnectionId id, Multiaddr address, DialPort port) {
  auto alive = alive_;
  auto r = co_await dial_once(id, address, address.peer_id(), false, port);
  if (!*alive) co_return;
  if (!r.ok()) {
    emit(swarm_event::OutgoingConnectionError{address.peer_id(), id, address, r.error().message()});
    // Behaviours hear of the failure twice, once by peer, which may be empty when the address
    // named none, and once by the id that dial() returned.
    for (auto* m : members_) m->on_dial_failure(address.peer_id(), r.error().message());
    for (auto* m : members_) m->on_dial_error(id, r.error().message());
  }
}

void Swarm::add_external_address(const Multiaddr& address) {
  // A repeated address is ignored, so behaviours do not hear of the same confirmation again.
  if (std::find(external_addresses_.begin(), external_addresses_.end(), address) != external_addresses_.end()) return;
  external_addresses_.push_back(address);
  for (auto* m : members_) m->on_external_address_confirmed(address);
}

// A candidate is passed to the behaviours and not stored; it becomes one of the external addresses
// through add_external_address().
void Swarm::add_external_address_candidate(const Multiaddr& address, const Multiaddr& observer) {
  for (auto* m : members_) m->on_new_external_address_candidate(address, observer);
}

void Swarm::remove_external_address(const Multiaddr& address) {
  auto it = std::find(external_addresses_.begin(), external_addresses_.end(), address);
  // An address that was not in the list is ignored, so an expiry is not announced without a
  // confirmation before it.
  if (it == external_addresses_.end()) return;
  external_addresses_.erase(it);
  for (auto* m : members_) m->on_external_address_expired(address);
}

// The common path of connect(), dial() and dial_peer(). It returns failures and emits none,
// because each caller reports them differently. as_listener concerns the upgrade of stream
// transports, so the QUIC and WebRTC branches do not take it.
asio::awaitable<Result<ConnectionId>> Swarm::dial_once(ConnectionId id, Multiaddr address,
                                                       std::optional<PeerId> peer, bool as_listener, DialPort port) {
  auto alive = alive_;
  if (quic::quic_target(address).ok()) co_return co_await dial_quic(id, std::move(address), std::move(peer), port);
  if (is_webrtc_address(address)) co_return co_await dial_webrtc(id, std::move(address), std::move(peer), port);
  Transport* transport = transport_for(address);
  // The other built-in and added transports leave from ephemeral ports.
  if (port == DialPort::kFresh && transport == transports_.front().get()) transport = tcp_fresh_.get();
  if (transport == nullptr) co_return Error("no transport for " + address.to_string());
  // Connecting is bounded by the system; the transport's own handshake
  // (WebSocket) and then the upgrade each get the upgrade time-out.
  auto dialled = co_await transport->dial(address, std::chrono::steady_clock::now() + config_.upgrade_timeout);
  // The Swarm may have been destroyed during the wait, so this error is made without reading a
  // member.
  if (!*alive) co_return Error("swarm gone");
  if (!dialled.ok()) co_return dialled.error();
  std::unique_ptr<AsyncStream> raw = std::move(dialled).value();
  AsyncStream* raw_ptr = raw.get();
  auto reset_raw = std::make_shared<bool>(true);
  Result<UpgradedConnection> up = Error("not started");
  {
    Deadline limit(ex_, config_.upgrade_timeout, [raw_ptr, reset_raw] {
      if (*reset_raw) raw_ptr->reset();
    });
    // Normally the side that dials also opens the handshake. With as_listener it takes the other
    // role, as one side must when both ends dial each other at the same moment.
    up = co_await upgrade(ex_, std::move(raw), !as_listener, identity_, peer, config_.yamux);
    *reset_raw = false;
  }
  if (!*alive) co_return Error("swarm gone");
  if (!up.ok()) co_return up.error();
  ConnectedPoint endpoint{true, address.without_peer_id(), {}, {}};
  // The connection keeps the id the dial was known by, so that callers of
  // dial() can match its ConnectionEstablished.
  co_return add_connection(std::move(up).value(), std::move(endpoint), id);
}

// Made on first use and then shared by the listening and dialling QUIC sockets. A failure is not
// remembered, so the next call tries again.
Result<std::shared_ptr<quic::TlsContext>> Swarm::quic_tls() {
  if (!quic_tls_) {
    auto tls = quic::TlsContext::create(identity_, config_.quic);
    if (!tls.ok()) return tls.error();
    quic_tls_ = std::move(tls).value();
  }
  return quic_tls_;
}

// Starts the transport last, when the listener is in the table and its addresses are queued as
// events. An inbound connection is therefore reported after the address it came in on.
Result<ListenerId> Swarm::listen_quic(const Multiaddr& address) {
  auto target = quic::quic_target(address);
  if (!target.ok()) return target.error();
  auto tls = quic_tls();
  if (!tls.ok()) return tls.error();
  // The last argument is true for a listening socket; quic_socket_for() passes false for one that
  // just dials.
  auto transport = quic::Transport::bind(ex_, *tls, *target, true);
  if (!transport.ok()) return transport.error();
  const ListenerId id = next_listener_++;
  auto l = std::make_shared<Listener>(Listener{id, std::nullopt, false, {}, std::move(transport).value(), nullptr});
  const auto bound = l->quic->local_endpoint();
  // concrete_endpoints() works on TCP endpoints, so the UDP address and port are carried through
  // one and turned back. No TCP socket is involved.
  for (const auto& ep : tcp::concrete_endpoints(asio::ip::tcp::endpoint(bound.address(), bound.port()))) {
    l->addresses.push_back(quic::multiaddr_of(quic::udp::endpoint(ep.address(), ep.port())));
  }
  listeners_[id] = l;
  for (const auto& a : l->addresses) emit(swarm_event::NewListenAddr{id, a});
  // The bound address as it stands, wildcard included, is what inbound connections report as their
  // local side.
  const Multiaddr local = quic::multiaddr_of(bound);
  auto alive = alive_;
  l->quic->start(
      [this, alive, local](std::shared_ptr<quic::QuicConnection> conn) {
        if (!*alive) return;
        ConnectedPoint endpoint{false, {}, local, quic::multiaddr_of(conn->remote_endpoint())};
        add_quic_connection(std::move(conn), std::move(endpoint));
      },
      [this, alive, local](const quic::udp::endpoint& from, const std::string& error) {
        if (*alive) emit(swarm_event::IncomingConnectionError{local, quic::multiaddr_of(from), error});
      });
  return id;
}

// Looks for a socket of the wanted IP family: a listening one unless a fresh port was asked for,
// then an earlier dialling one, then a new one. kFresh thus means apart from the listening port,
// not a new port for each dial.
Result<std::shared_ptr<quic::Transport>> Swarm::quic_socket_for(bool v6, DialPort port) {
  for (const auto& [id, l] : listeners_) {
    if (port == DialPort::kListen && l->quic && l->quic->local_endpoint().address().is_v6() == v6) return l->quic;
  }
  for (const auto& d : quic_dialers_) {
    if (d->local_endpoint().address().is_v6() == v6) return d;
  }
  auto tls = quic_tls();
  if (!tls.ok()) return tls.error();
  const quic::udp::endpoint any(v6 ? asio::ip::address(asio::ip::address_v6::any())
                                   : asio::ip::address(asio::ip::address_v4::any()),
                                0);
  auto transport = quic::Transport::bind(ex_, *tls, any, false);
  if (!transport.ok()) return transport.error();
  (*transport)->start({});
  // Kept so that later dials of this family share it and the destructor can shut it down.
  quic_dialers_.push_back(*transport);
  return *transport;
}

asio::awaitable<Result<ConnectionId>> Swarm::dial_quic(ConnectionId id, Multiaddr address, std::optional<PeerId> peer,
                                                       DialPort port) {
  auto alive = alive_;
  auto target = quic::quic_target(address);
  if (!target.ok()) co_return target.error();
  // The target's IP family chooses the socket: an IPv4 target gets one bound to an IPv4 address,
  // an IPv6 target an IPv6 one.
  auto socket = quic_socket_for(target->address().is_v6(), port);
  if (!socket.ok()) co_return socket.error();
  // The handshake time-out of QUIC bounds the wait.
  auto conn = co_await (*socket)->dial(*target, std::move(peer));
  if (!*alive) co_return Error("swarm gone");
  if (!conn.ok()) co_return conn.error();
  co_return add_quic_connection(std::move(conn).value(), ConnectedPoint{true, address.without_peer_id(), {}, {}}, id);
}

ConnectionId Swarm::add_quic_connection(std::shared_ptr<quic::QuicConnection> conn, ConnectedPoint endpoint,
                                        ConnectionId id) {
  // Both are read before conn is moved. A braced list is evaluated from left to right, so inside
  // it conn would already be empty when its peer and key are asked for.
  PeerId peer = conn->remote_peer();
  PublicKey key = conn->remote_key();
  return add_connection(UpgradedConnection{std::move(conn), std::move(peer), std::move(key)}, std::move(endpoint), id);
}

// Made once and kept, because WebRTC listen addresses carry the certificate's fingerprint. A
// second certificate would make addresses already handed out fail the dialler's check.
Result<std::shared_ptr<webrtc_direct::DtlsContext>> Swarm::webrtc_dtls() {
  if (!webrtc_dtls_) {
    auto cert = webrtc_direct::make_certificate();
    if (!cert.ok()) return cert.error().context("cannot make the WebRTC certificate");
    auto ctx = webrtc_direct::DtlsContext::create(*cert);
    if (!ctx.ok()) return ctx.error();
    webrtc_dtls_ = std::move(ctx).value();
  }
  return webrtc_dtls_;
}

Result<ListenerId> Swarm::listen_webrtc(const Multiaddr& address) {
  auto target = webrtc_direct::webrtc_target(address);
  if (!target.ok()) return target.error();
  auto dtls = webrtc_dtls();
  if (!dtls.ok()) return dtls.error();
  auto endpoint = webrtc_direct::Endpoint::bind(ex_, identity_, *dtls, target->endpoint, true);
  if (!endpoint.ok()) return endpoint.error();
  const ListenerId id = next_listener_++;
  auto l = std::make_shared<Listener>(Listener{id, std::nullopt, false, {}, nullptr, std::move(endpoint).value()});
  const auto bound = l->webrtc->local_endpoint();
  // Goes into the announced addresses as the certhash, without which dialable() turns a WebRTC
  // address down.
  const auto& fp = l->webrtc->fingerprint();
  for (const auto& ep : tcp::concrete_endpoints(asio::ip::tcp::endpoint(bound.address(), bound.port()))) {
    l->addresses.push_back(webrtc_direct::multiaddr_of(webrtc_direct::udp::endpoint(ep.address(), ep.port()), fp));
  }
  listeners_[id] = l;
  for (const auto& a : l->addresses) emit(swarm_event::NewListenAddr{id, a});
  const Multiaddr local = webrtc_direct::multiaddr_of(bound, fp);
  auto alive = alive_;
  l->webrtc->start(
      [this, alive, local](std::shared_ptr<webrtc_direct::WebrtcConnection> conn) {
        if (!*alive) return;
        // Read here, like the peer and key below, because conn is moved away when the connection
        // is added.
        Multiaddr remote = webrtc_direct::multiaddr_of(conn->remote_endpoint());
        PeerId peer = conn->remote_peer();
        PublicKey key = conn->remote_key();
        add_connection(UpgradedConnection{std::move(conn), std::move(peer), std::move(key)},
                       ConnectedPoint{false, {}, local, std::move(remote)});
      },
      [this, alive, local](const webrtc_direct::udp::endpoint& from, const std::string& error) {
        if (!*alive) return;
        emit(swarm_event::IncomingConnectionError{local, webrtc_direct::multiaddr_of(from), error});
      });
  return id;
}

// Searches in the order of quic_socket_for(): listening socket, earlier dialling socket, new
// socket on a port the system picks.
Result<std::shared_ptr<webrtc_direct::Endpoint>> Swarm::webrtc_socket_for(bool v6, DialPort port) {
  for (const auto& [id, l] : listeners_) {
    if (port == DialPort::kListen && l->webrtc && l->webrtc->local_endpoint().address().is_v6() == v6) return l->webrtc;
  }
  for (const auto& d : webrtc_dialers_) {
    if (d->local_endpoint().address().is_v6() == v6) return d;
  }
  auto dtls = webrtc_dtls();
  if (!dtls.ok()) return dtls.error();
  const webrtc_direct::udp::endpoint any(v6 ? asio::ip::address(asio::ip::address_v6::any())
                                            : asio::ip::address(asio::ip::address_v4::any()),
                                         0);
  auto endpoint = webrtc_direct::Endpoint::bind(ex_, identity_, *dtls, any, false);
  if (!endpoint.ok()) return endpoint.error();
  (*endpoint)->start({});
  webrtc_dialers_.push_back(*endpoint);
  return *endpoint;
}

asio::awaitable<Result<ConnectionId>> Swarm::dial_webrtc(ConnectionId id, Multiaddr address,
                                                          std::optional<PeerId> peer, DialPort port) {
  auto alive = alive_;
  auto target = webrtc_direct::webrtc_target(address);
  if (!target.ok()) co_return target.error();
  auto socket = webrtc_socket_for(target->endpoint.address().is_v6(), port);
  if (!socket.ok()) co_return socket.error();
  // The endpoint's handshake time-out bounds the wait.
  auto conn = co_await (*socket)->dial(*target, std::move(peer));
  if (!*alive) co_return Error("swarm gone");
  if (!conn.ok()) co_return conn.error();
  // Copied out while the pointer is still held; the result is moved into the UpgradedConnection
  // below.
  PeerId remote = (*conn)->remote_peer();
  PublicKey key = (*conn)->remote_key();
  co_return add_connection(UpgradedConnection{std::move(conn).value(), std::move(remote), std::move(key)},
                           ConnectedPoint{true, address.without_peer_id(), {}, {}}, id);
}

// Joins the behaviours' answers in order of registration and leaves duplicates in; dial_peer()
// sorts them out.
std::vector<Multiaddr> Swarm::addresses_of_peer(const PeerId& peer) const {
  std::vector<Multiaddr> out;
  for (auto* m : members_) {
    auto extra = m->addresses_of_peer(peer);
    out.insert(out.end(), extra.begin(), extra.end());
  }
  return out;
}

// Tries several addresses at once until one connects. An error means that none could be dialled,
// and it is emitted as an event as well; an ok status means that the workers are on their way, not
// that the peer was reached.
Status Swarm::dial_peer(const PeerId& peer, std::vector<Multiaddr> addresses, DialOptions options) {
  if (options.add_known_addresses) {
    auto extra = addresses_of_peer(peer);
    // Appended, so the caller's own addresses are tried first.
    addresses.insert(addresses.end(), extra.begin(), extra.end());
  }
  auto dial = std::make_shared<PeerDial>(PeerDial{peer, {}, 0, false, {}, options.as_listener});
  std::set<Multiaddr> seen;
  for (auto& a : addresses) {
    // An address that names another peer is skipped; one that names none is taken to belong to
    // this peer.
    if (a.peer_id() && *a.peer_id() != peer) continue;
    // Compared without the peer id, so the same address given with and without it is dialled once.
    // The id is put back for the dial, to say who is expected there.
    Multiaddr plain = a.without_peer_id();
    if (!can_dial(plain) || !seen.insert(plain).second) continue;
    dial->pending.push_back(plain.with_peer_id(peer));
  }
  if (dial->pending.empty()) {
    Error why("no dialable address for " + peer.to_base58());
    // Id 0, because no single attempt stands for this failure.
    emit(swarm_event::OutgoingConnectionError{peer, 0, {}, why.message()});
    return why;
  }
  // With a limit of 8 and 3 addresses, 3 workers start; more would find the queue empty.
  const std::size_t n = std::min(config_.max_concurrent_dials_per_peer, dial->pending.size());
  for (std::size_t i = 0; i < n; ++i) {
    spawn(ex_, [this, dial, alive = alive_]() -> asio::awaitable<void> {
      if (*alive) co_await run_peer_dial(dial);
    });
  }
  return ok_status();
}

// One worker of dial_peer(). The shared fields are changed without a lock, so the workers must not
// run at the same time on different threads. A success does not cancel attempts under way; it
// keeps further addresses from being taken.
asio::awaitable<void> Swarm::run_peer_dial(std::shared_ptr<PeerDial> dial) {
  auto alive = alive_;
  ++dial->running;
  while (!dial->connected && !dial->pending.empty()) {
    Multiaddr address = dial->pending.front();
    dial->pending.pop_front();
    const ConnectionId id = next_connection_++;
    auto r = co_await dial_once(id, address, dial->peer, dial->as_listener);
    if (!*alive) co_return;
    if (r.ok()) {
      if (dial->connected) {
        // Another address won meanwhile; one connection is enough.
        auto it = connections_.find(*r);
        // add_connection() has already announced this connection, so it is closed through its
        // muxer and not erased here; on_connection_closed() then gives back its counts. The lookup
        // allows for its being gone already.
        if (it != connections_.end()) it->second->muxer->close();
      }
      dial->connected = true;
    } else {
      dial->last_error = address.to_string() + ": " + r.error().message();
    }
  }
  // The worker that brings the count to zero speaks for the others, and stays silent if any of
  // them connected.
  if (--dial->running == 0 && !dial->connected) {
    emit(swarm_event::OutgoingConnectionError{dial->peer, 0, {}, dial->last_error});
    for (auto* m : members_) m->on_dial_failure(dial->peer, dial->last_error);
  }
}

// The one way into the connection table. Returns the connection's id, or 0 for an inbound one that
// was refused. The entry and its counts come before the muxer starts, because its callbacks look
// the connection up by id and would reset a stream whose id they cannot find.
ConnectionId Swarm::add_connection(UpgradedConnection up, ConnectedPoint endpoint, ConnectionId id) {
  std::optional<asio::ip::address> source;
  if (!endpoint.dialer && !endpoint.is_relayed()) source = leading_ip(endpoint.send_back_addr);
  if (!endpoint.dialer) {
    // Asked again although accept_loop() did: other handshakes may have finished since, and QUIC,
    // WebRTC and relayed connections have not been asked before.
    if (auto why = inbound_refusal(source, false)) {
      emit(swarm_event::IncomingConnectionError{endpoint.local_addr, endpoint.send_back_addr, std::move(*why)});
      // Started only to be closed, so that every kind of connection lets
      // go of its state the way it does when it ends.
      up.muxer->start([](std::shared_ptr<AsyncStream> s) { s->reset(); }, [](const Error&) {});
      up.muxer->close();
      return 0;
    }
  }
  // Zero means that no id was given, as for inbound connections. A dial brings the id it was
  // announced under.
  if (id == 0) id = next_connection_++;
  auto c = std::make_shared<Connection>(ConnectionInfo{id, up.peer, up.remote_key, std::move(endpoint)}, up.muxer,
                                        source, config_.inbound_stream_opens);
  connections_[id] = c;
  by_peer_[c->info.peer].insert(id);
  // This count and the memory held below are given back in on_connection_closed(); whatever is
  // added here needs its counterpart there.
  if (source) inbound_by_source_.add(*source);
  connection_memory_.hold(config_.connection_memory);
  auto alive = alive_;
  // Both ways: a peer may open streams on a connection we dialled too.
  std::optional<Bytes> address;
  // A relayed connection shows the relay's address, which says nothing about the peer, so its
  // memory is charged without one.
  if (!c->info.endpoint.is_relayed()) address = source_address_key(c->info.endpoint.remote_address());
  // Set before the start, so that the limit holds from the first bytes the muxer reads.
  c->muxer->limit_memory(remote_memory_.connection_scope(up.peer, address));
  // The callbacks carry the id and not the Connection. The Connection owns the muxer, and a muxer
  // that owned it in turn would keep both alive.
  c->muxer->start(
      [this, id, alive](std::shared_ptr<AsyncStream> s) {
        if (*alive) on_inbound_stream(id, std::move(s));
      },
      [this, id, alive](const Error& why) {
        if (*alive) on_connection_closed(id, why);
      });
  // The table is already filled, so the count includes this connection: 1 marks the peer's first.
  emit(swarm_event::ConnectionEstablished{c->info.peer, id, c->info.endpoint, count_connections(c->info.peer)});
  for (auto* m : members_) m->on_connection_established(c->info);
  spawn(ex_, [this, id, alive]() -> asio::awaitable<void> {
    if (*alive) co_await idle_watch(id);
  });
  return id;
}

// An unknown connection gives 0, the same as one with nothing waiting.
std::size_t Swarm::queued_output(ConnectionId connection) const {
  auto it = connections_.find(connection);
  return it == connections_.end() ? 0 : it->second->muxer->queued_output();
}

// Closes a connection that has gone unused for idle_timeout. It looks once a second, or more often
// if the time-out is shorter: with 10 seconds, a connection last seen busy at one look is closed
// about ten looks later. A stream that opens and ends between two looks goes unnoticed.
asio::awaitable<void> Swarm::idle_watch(ConnectionId id) {
  auto alive = alive_;
  asio::steady_timer timer(ex_);
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(std::min<std::int64_t>(1000, config_.idle_timeout.count())));
    boost::system::error_code ec;
    co_await timer.async_wait(with_ec(ec));
    if (!*alive) co_return;
    // Looked up again after each wait, since the connection may have closed meanwhile; that also
    // ends the watch.
    auto it = connections_.find(id);
    if (it == connections_.end()) co_return;
    const auto now = std::chrono::steady_clock::now();
    const bool kept = std::any_of(members_.begin(), members_.end(),
                                  [&](const Behaviour* m) { return m->keeps_alive(it->second->info); });
    // Any one of these starts the idle time again: an open stream, a negotiation under way, or a
    // behaviour that wants the connection kept.
    if (it->second->muxer->stream_count() > 0 || it->second->negotiating_inbound > 0 || kept) {
      idle_since = now;
    } else if (now - idle_since >= config_.idle_timeout) {
      it->second->muxer->close();
      co_return;
    }
  }
}

// Decides the fate of a stream the peer has opened: the rates first, then the cap on simultaneous
// negotiations, then a coroutine to negotiate it.
void Swarm::on_inbound_stream(ConnectionId id, std::shared_ptr<AsyncStream> stream) {
  auto it = connections_.find(id);
  if (it == connections_.end()) {
    stream->reset();
    return;
  }
  Connection& c = *it->second;
  const auto now = RateClock::now();
  // Both rates are charged: a connection that is refused by one keeps
  // paying the other.
  auto verdict = c.stream_opens.on_open(now);
  // The larger verdict is the stricter, so kAdmit from the connection and kRefuse from its address
  // give kRefuse. Without a source address the connection's own rate decides alone.
  if (c.inbound_source) verdict = std::max(verdict, stream_opens_by_source_.on_open(*c.inbound_source, now));
  // Cleaned up at most once in ten seconds, and by traffic, not by a timer: while no stream
  // arrives, old rates stay where they are.
  if (now - stream_opens_pruned_ > std::chrono::seconds(10)) {
    stream_opens_pruned_ = now;
    stream_opens_by_source_.prune(now);
  }
  switch (verdict) {
    case StreamOpenRate::Verdict::kAdmit:
      break;
    case StreamOpenRate::Verdict::kRefuse:
      stream->reset();
      return;
    case StreamOpenRate::Verdict::kClose:
      stream->reset();
      c.muxer->close();
      return;
  }
  // The rates bound how fast streams come, this how many are being negotiated at one moment. A
  // stream over the cap is reset, and the connection stays.
  if (c.negotiating_inbound >= config_.max_negotiating_inbound_streams) {
    stream->reset();
    return;
  }
  // Raised before the coroutine is spawned, so streams that arrive in a burst are counted even if
  // none of their negotiations has begun.
  ++c.negotiating_inbound;
  spawn(ex_, [this, id, stream, alive = alive_]() -> asio::awaitable<void> {
    if (*alive) co_await negotiate_inbound(id, stream);
  });
}

asio::awaitable<void> Swarm::negotiate_inbound(ConnectionId id, std::shared_ptr<AsyncStream> stream) {
  auto alive = alive_;
  Result<std::string> protocol = Error("not started");
  {
    // The callback holds the stream itself, so it can be reset at any time; the reset is what ends
    // a negotiation with a silent peer.
    Deadline limit(ex_, config_.upgrade_timeout, [stream] { stream->reset(); });
    // The table is looked up afresh at each proposal: it may be rebuilt
    // while the peer is thinking.
    protocol = co_await multistream::negotiate_inbound(
        *stream, [&](const std::string& p) { return protocol_owners().contains(p); });
  }
  if (!*alive) co_return;
  auto it = connections_.find(id);
  if (it == connections_.end()) co_return;
  // Lowered before the outcome is looked at, so a failed negotiation frees its place too. Had the
  // connection gone, the count would have gone with it.
  --it->second->negotiating_inbound;
  // Fetched after the wait, because a behaviour added meanwhile makes the table be rebuilt.
  const auto& owners = protocol_owners();
  auto owner = protocol.ok() ? owners.find(*protocol) : owners.end();
  if (owner == owners.end()) {
    stream->reset();
    co_return;
  }
  owner->second->on_inbound_stream(it->second->info, *protocol, stream);
}

// Undoes what add_connection() recorded. A second call for the same id finds no entry and returns,
// so the counts are lowered once.
void Swarm::on_connection_closed(ConnectionId id, const Error& why) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // Holds the Connection past the erase: the event and the behaviours below still read its info,
  // and the muxer it owns may be the one making this call.
  auto c = it->second;
  connections_.erase(it);
  if (auto p = by_peer_.find(c->info.peer); p != by_peer_.end()) {
    p->second.erase(id);
    // Empty sets are removed, which is what lets newest_connection() take the last id without
    // checking for one.
    if (p->second.empty()) by_peer_.erase(p);
  }
  if (c->inbound_source) inbound_by_source_.remove(*c->inbound_source);
  connection_memory_.free(config_.connection_memory);
  // Counted after the removal, so 0 means that the peer has no connection left.
  emit(swarm_event::ConnectionClosed{c->info.peer, id, c->info.endpoint, count_connections(c->info.peer),
                                     why.message()});
  for (auto* m : members_) m->on_connection_closed(c->info);
}

std::uint32_t Swarm::count_connections(const PeerId& peer) const {
  auto p = by_peer_.find(peer);
  return p == by_peer_.end() ? 0 : static_cast<std::uint32_t>(p->second.size());
}

void Swarm::disconnect(const PeerId& peer) {
  // Gathered first, because closing may lead to on_connection_closed(), which changes the set of
  // ids being walked.
  std::vector<std::shared_ptr<Connection>> doomed;
  if (auto p = by_peer_.find(peer); p != by_peer_.end()) {
    for (ConnectionId id : p->second) doomed.push_back(connections_.at(id));
  }
  for (auto& c : doomed) c->muxer->close();
}

void Swarm::close_connection(ConnectionId connection) {
  auto it = connections_.find(connection);
  if (it != connections_.end()) it->second->muxer->close();
}

// Goes by table entries, so a connection still counts between the close of its muxer and the
// callback that removes it.
bool Swarm::is_connected(const PeerId& peer) const { return count_connections(peer) > 0; }

// Ids grow, so the last in the ordered set is the newest. A dial gets its id when it starts: if
// dial 5 finishes after inbound connection 6, the answer is still 6.
std::optional<ConnectionId> Swarm::newest_connection(const PeerId& peer) const {
  auto p = by_peer_.find(peer);
  if (p == by_peer_.end()) return std::nullopt;
  return *p->second.rbegin();
}

std::vector<PeerId> Swarm::connected_peers() const {
  // The set folds several connections to one peer into a single entry.
  std::set<PeerId> peers;
  for (const auto& [id, c] : connections_) peers.insert(c->info.peer);
  return {peers.begin(), peers.end()};
}

std::vector<ConnectionInfo> Swarm::connections() const {
  std::vector<ConnectionInfo> out;
  for (const auto& [id, c] : connections_) out.push_back(c->info);
  return out;
}

// Opens a stream on this connection and settles one of the given protocols within the upgrade
// time-out; on failure the stream is reset. Nothing of the Swarm is used after the wait, which is
// why the flag is not tested; code added there that reads a member would need the test.
asio::awaitable<Result<NegotiatedStream>> Swarm::open_stream(ConnectionId connection,
                                                             std::vector<std::string> protocols) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) co_return Error("no such connection");
  auto s = it->second->muxer->open_stream();
  if (!s.ok()) co_return s.error();
  std::shared_ptr<AsyncStream> stream = std::move(s).value();
  Result<std::string> protocol = Error("not started");
  {
    Deadline limit(ex_, config_.upgrade_timeout, [stream] { stream->reset(); });
    protocol = co_await multistream::negotiate_outbound(*stream, std::move(protocols));
  }
  if (!protocol.ok()) {
    stream->reset();
    co_return protocol.error();
  }
  co_return NegotiatedStream{std::move(stream), std::move(protocol).value()};
}

asio::awaitable<Result<NegotiatedStream>> Swarm::open_stream(const PeerId& peer,
                                                             std::vector<std::string> protocols) {
  // A direct connection before a relayed one, whose relay limits its bytes.
  std::optional<ConnectionId> chosen;
  auto p = by_peer_.find(peer);
  // Ids come in rising order, so the oldest open direct connection wins, and failing that the
  // oldest open relayed one. With 3 relayed and 5 and 7 direct, 5 is chosen. The conditional
  // yields a copy of the set, so the loop does not walk the live one.
  for (ConnectionId id : p == by_peer_.end() ? std::set<ConnectionId>{} : p->second) {
    const auto& c = connections_.at(id);
    if (c->muxer->is_closed()) continue;
    if (!c->info.endpoint.is_relayed()) {
      chosen = id;
      break;
    }
    if (!chosen) chosen = id;
  }
  if (chosen) co_return co_await open_stream(*chosen, std::move(protocols));
  co_return Error("not connected to " + peer.to_base58());
}

}  // namespace kovra::p2p
