/*
 * Carries WebRTC data-channel connections over one UDP socket, with a table of peers keyed by
 * remote address. Each peer goes through the same stages: a STUN check passes, DTLS opens, data
 * channels are created on top, a Noise handshake proves the identity, and only then is a
 * connection handed to the dialer or to the incoming handler. One loop reads datagrams and moves
 * peers forward; another drives checks, retransmissions and timeouts. Both need start() to have
 * been called, or a dial waits without end. A peer leaves the table through fail(), or all at once
 * at shutdown.
 */
#include "p2p/transport/webrtc_direct/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/transport/webrtc_direct/noise_step.h"

namespace kovra::p2p::webrtc_direct {

namespace {

using namespace std::chrono_literals;

// Checks go out quickly at first (the listener answers at once on any
// real path), then back off; once the pair works a check every few
// seconds keeps the listener's consent fresh (RFC 7675).
constexpr auto kFirstCheckInterval = 50ms;
constexpr auto kMaxCheckInterval = 500ms;
constexpr auto kConsentInterval = 5s;
constexpr auto kTick = 50ms;
// Reads in one go before what they made is sent.
constexpr std::size_t kReadBatch = 64;
// How long channel 0 stays open after we sent the last handshake message
// to a peer that opens no stream of its own.
constexpr auto kHandshakeChannelLinger = std::chrono::milliseconds(5s);

// Makes an awaited operation store its error in ec instead of throwing, so the loops can look at
// it and decide.
auto with_ec(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

bool is_dtls(ByteView d) { return !d.empty() && d[0] >= 20 && d[0] <= 63; }

}  // namespace

// Takes an IP, a UDP port and webrtc-direct, in that order, then any number of certhashes and at
// most a final p2p part. A certhash that certhash_of cannot read is skipped, so the result may
// hold none; dial() refuses such a target.
Result<WebrtcTarget> webrtc_target(const Multiaddr& addr) {
  const auto& c = addr.components();
  if (c.size() < 3 || c[1].protocol != Protocol::kUdp || c[2].protocol != Protocol::kWebrtcDirect)
    return Error("not a webrtc-direct address: " + addr.to_string());
  if (c[0].protocol != Protocol::kIp4 && c[0].protocol != Protocol::kIp6)
    return Error("webrtc-direct addresses must carry an IP address: " + addr.to_string());
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(c[0].value_text(), ec);
  if (ec) return Error("invalid IP address in " + addr.to_string());
  WebrtcTarget t{udp::endpoint(ip, c[1].port()), std::nullopt};
  for (std::size_t i = 3; i < c.size(); ++i) {
    if (c[i].protocol == Protocol::kCerthash) {
      if (t.certhash) continue;  // the first one we can check is enough
      auto fp = certhash_of(Multiaddr(std::vector<Component>{c[i]}));
      if (fp.ok()) t.certhash = *fp;
    } else if (!(c[i].protocol == Protocol::kP2p && i + 1 == c.size())) {
      return Error("not a webrtc-direct address: " + addr.to_string());
    }
  }
  return t;
}

Multiaddr multiaddr_of(const udp::endpoint& ep) {
  const std::string ip = ep.address().is_v4() ? "/ip4/" : "/ip6/";
  return *Multiaddr::parse(ip + ep.address().to_string() + "/udp/" + std::to_string(ep.port()) + "/webrtc-direct");
}

Multiaddr multiaddr_of(const udp::endpoint& ep, const Fingerprint& certhash) {
  return *Multiaddr::parse(multiaddr_of(ep).to_string() + "/certhash/" + certhash_text(certhash));
}

// What a dial waits on.
struct DialWait {
  explicit DialWait(asio::any_io_executor ex) : done(ex) {}
  Signal done;
  std::optional<Result<std::shared_ptr<WebrtcConnection>>> result;
};

// All that is known about one remote address. A dialed peer has its checker and DTLS session from
// the start; an inbound one is made by its first valid binding request and gets a session with its
// first DTLS datagram.
struct Endpoint::Peer {
  udp::endpoint remote;
  bool outbound = false;
  // Chosen by us for a dial; for an inbound peer it is taken from the first request, and later
  // requests must repeat it.
  std::string ufrag;
  std::optional<IceChecker> checker;  // ours to send: dials only
  std::unique_ptr<DtlsSession> dtls;
  std::shared_ptr<DataChannelConnection> channels;
  std::optional<PeerId> expected;
  std::shared_ptr<DialWait> wait;
  bool authenticated = false;
  bool holds_slot = false;  // counted in pending_
  // Limits the time to authenticate and is ignored afterwards, when last_heard and the idle
  // timeout take over.
  Clock::time_point deadline;
  Clock::time_point last_heard;
  Clock::time_point next_check;
  Clock::duration check_interval = kFirstCheckInterval;
};

WebrtcConnection::WebrtcConnection(std::shared_ptr<Endpoint> endpoint, udp::endpoint remote,
                                   std::shared_ptr<DataChannelConnection> channels, PeerId peer, PublicKey key)
    : endpoint_(std::move(endpoint)),
      remote_(remote),
      channels_(std::move(channels)),
      peer_(std::move(peer)),
      key_(std::move(key)) {}

WebrtcConnection::~WebrtcConnection() = default;

void WebrtcConnection::start(InboundHandler on_inbound, ClosedHandler on_closed) {
  // The handler holds the endpoint weakly and the address by value, so it neither keeps the
  // endpoint alive nor needs this connection to exist when it runs.
  std::weak_ptr<Endpoint> ep = endpoint_;
  channels_->start(std::move(on_inbound), [ep, remote = remote_, on_closed = std::move(on_closed)](const Error& e) {
    // The association is over: DTLS and the address's state go with it.
    if (auto e2 = ep.lock()) e2->forget(remote);
    if (on_closed) on_closed(e);
  });
}

void WebrtcConnection::close() { channels_->close(); }

Endpoint::Endpoint(asio::any_io_executor ex, const Ed25519Keypair& identity, std::shared_ptr<DtlsContext> dtls,
                   udp::socket socket, bool listen, EndpointConfig config)
    : ex_(ex),
      identity_(identity),
      dtls_(std::move(dtls)),
      socket_(std::move(socket)),
      udp_(socket_),
      listen_(listen),
      config_(std::move(config)),
      tick_(ex) {}

Result<std::shared_ptr<Endpoint>> Endpoint::bind(asio::any_io_executor ex, const Ed25519Keypair& identity,
                                                 std::shared_ptr<DtlsContext> dtls, const udp::endpoint& local,
                                                 bool listen, EndpointConfig config) {
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(local.protocol(), ec);
  // read_loop reads until the socket reports would_block, which only a non-blocking socket does.
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) socket.bind(local, ec);
  if (ec) return Error("cannot bind UDP " + local.address().to_string() + ":" + std::to_string(local.port()) +
                       ": " + ec.message());
  return std::shared_ptr<Endpoint>(
      new Endpoint(ex, identity, std::move(dtls), std::move(socket), listen, std::move(config)));
}

Endpoint::~Endpoint() { shut_down(); }

void Endpoint::start(IncomingHandler on_incoming, IncomingErrorHandler on_error) {
  // A second call is ignored and its handlers are dropped. Each loop holds a shared_ptr to the
  // endpoint, so letting go of the last outside reference does not stop it; shut_down() does.
  if (started_) return;
  started_ = true;
  on_incoming_ = std::move(on_incoming);
  on_error_ = std::move(on_error);
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() -> asio::awaitable<void> { co_await self->read_loop(); }, asio::detached);
  asio::co_spawn(ex_, [self]() -> asio::awaitable<void> { co_await self->tick_loop(); }, asio::detached);
}

udp::endpoint Endpoint::local_endpoint() const {
  boost::system::error_code ec;
  return socket_.local_endpoint(ec);
}

bool Endpoint::may_start_handshake(const boost::asio::ip::address& source) const {
  return pending_.has_room(source, config_.max_pending, config_.max_pending_per_ip);
}

// Slots count inbound handshakes that are not finished; dials take none.
void Endpoint::take_slot(Peer& p) {
  p.holds_slot = true;
  pending_.add(p.remote.address());
}

void Endpoint::give_back_slot(Peer& p) {
  // The flag makes this safe to repeat: authentication gives the slot back, and a later fail() or
  // shutdown must not lower the count again.
  if (!p.holds_slot) return;
  p.holds_slot = false;
  pending_.remove(p.remote.address());
}

void Endpoint::shut_down() {
  if (shut_) return;
  shut_ = true;
  // The table is emptied before anything is closed, so a close handler that comes back through
  // forget() finds no peer and does nothing.
  auto peers = std::move(peers_);
  peers_.clear();
  for (auto& [remote, p] : peers) {
    give_back_slot(*p);
    if (p->wait && !p->wait->result) {
      p->wait->result = Error("webrtc-direct endpoint shut down");
      p->wait->done.notify();
    }
    if (p->channels) p->channels->close();
  }
  // What closing said to the peers leaves before the socket goes.
  flush_sends();
  boost::system::error_code ec;
  // Closing the socket and cancelling the timer wake both loops, which then see shut_ and end.
  socket_.close(ec);
  tick_.cancel();
}

asio::awaitable<void> Endpoint::read_loop() {
  auto self = shared_from_this();
  // With receive offload one read may hold a run of datagrams.
  Bytes buf(65536);
  while (!shut_) {
    boost::system::error_code ec;
    // Waits only until the socket is readable; the datagrams are taken out below.
    co_await socket_.async_wait(udp::socket::wait_read, with_ec(ec));
    if (shut_ || ec == asio::error::operation_aborted || !socket_.is_open()) break;
    // While this is set, send() only queues, and one flush after the batch sends all the replies
    // together.
    in_batch_ = true;
    for (std::size_t datagrams = 0; datagrams < kReadBatch && !shut_;) {
      const std::size_t n =
          udp_.receive_each(buf, ec, [this](ByteView d, const udp::endpoint& from) { on_datagram(d, from); });
      // An error other than nothing-waiting is an ICMP report of an
      // earlier send; the next read goes on.
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      // A read that failed or delivered nothing still counts as one, so repeated errors use up the
      // batch instead of holding the loop here.
      datagrams += std::max<std::size_t>(n, 1);
    }
    // Cleared before the next wait, since sends made while this loop is suspended must arrange
    // their own flush.
    in_batch_ = false;
    flush_sends();
  }
}

asio::awaitable<void> Endpoint::tick_loop() {
  auto self = shared_from_this();
  while (!shut_) {
    tick_.expires_after(kTick);
    boost::system::error_code ec;
    co_await tick_.async_wait(with_ec(ec));
    if (shut_) break;
    in_batch_ = true;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Peer>> all;
    all.reserve(peers_.size());
    // fail() erases from peers_, which would invalidate an iterator over it, so the loop below
    // walks a copy that also keeps each peer alive.
    for (auto& [remote, p] : peers_) all.push_back(p);
    for (auto& p : all) {
      if (!p->authenticated && now >= p->deadline) {
        fail(p, "webrtc-direct handshake timed out");
        continue;
      }
      // channels can be used without a test because a peer is authenticated only after they were
      // created.
      if (p->authenticated && (now - p->last_heard > config_.idle_timeout || p->channels->is_closed())) {
        fail(p, "webrtc-direct peer went silent");
        continue;
      }
      if (p->checker && now >= p->next_check) {
        // Counting from the check that dial() sends, the gaps are 50, 50, 100, 200, 400 and then
        // 500 ms, each stretched to the next tick. The first success changes them to five seconds.
        send(p->checker->make_check(), p->remote);
        if (p->checker->succeeded()) {
          p->next_check = now + kConsentInterval;
        } else {
          p->next_check = now + p->check_interval;
          p->check_interval = std::min<Clock::duration>(p->check_interval * 2, kMaxCheckInterval);
        }
      }
      if (p->dtls) {
        auto wait = p->dtls->next_timeout();
        // Zero means that the DTLS timer is due. The timeout may change the session's state, so
        // flush() looks at it afterwards.
        if (wait && wait->count() == 0) {
          p->dtls->on_timeout();
          flush(p);
        }
      }
    }
    in_batch_ = false;
    flush_sends();
  }
}

void Endpoint::on_datagram(ByteView d, const udp::endpoint& from) {
  if (stun::is_stun(d)) return on_stun(d, from);
  if (!is_dtls(d)) return;  // RTP/RTCP or noise: nothing we speak
  auto it = peers_.find(from);
  // DTLS only from an address that passed a connectivity check: a
  // forged source cannot make us hold a DTLS state.
  if (it == peers_.end()) return;
  auto p = it->second;
  if (!p->dtls) {
    if (p->outbound) return;
    // The dialer's certificate is not known in advance, so no fingerprint is given. run_noise()
    // later puts the one DTLS saw into the prologue.
    auto s = DtlsSession::create(dtls_, DtlsSession::Role::kServer, std::nullopt);
    if (!s.ok()) return fail(p, s.error().message());
    p->dtls = std::move(s).value();
    // The sink is set before the first feed, so that the session's answer has somewhere to go.
    send_dtls_to(p);
  }
  p->last_heard = Clock::now();
  p->dtls->feed(d);
  flush(p);
}

void Endpoint::on_stun(ByteView d, const udp::endpoint& from) {
  auto m = stun::parse(d);
  if (!m.ok()) return;
  auto it = peers_.find(from);
  std::shared_ptr<Peer> p = it == peers_.end() ? nullptr : it->second;
  // Only dialed peers have a checker, so from here on their STUN packets do not reach the
  // listener's code below.
  if (p && p->checker) {
    const bool before = p->checker->succeeded();
    auto out = p->checker->on_packet(d, *m, from);
    if (out.reply) send(*out.reply, from);
    if (out.reply || out.succeeded) p->last_heard = Clock::now();
    // DTLS starts on the first success only; answers to the later consent checks just refresh
    // last_heard.
    if (out.succeeded && !before) {
      p->dtls->start();
      flush(p);
    }
    return;
  }
  if (!listen_) return;
  // With the table or this source's share of it full, a new address gets
  // no answer and costs no more than the parse: a new port is a new
  // address, so the share is counted by IP.
  if (!p && !may_start_handshake(from.address())) return;
  auto answer = answer_binding(d, *m, from, p ? std::optional<std::string_view>(p->ufrag) : std::nullopt);
  if (!answer.ok()) return;  // bad integrity, wrong ufrag: dropped, no state made
  if (!p) {
    p = std::make_shared<Peer>();
    p->remote = from;
    p->ufrag = answer->ufrag;
    p->deadline = Clock::now() + config_.handshake_timeout;
    take_slot(*p);
    peers_[from] = p;
  }
  // Later requests keep consent fresh but leave the deadline where it is,
  // or a peer that never finishes could hold its slot by refreshing.
  p->last_heard = Clock::now();
  send(answer->response, from);
}

// Acts on the session's state after anything that may have changed it. During the handshake there
// is nothing to do; once it is open, the channels are made on the first call and received records
// are passed on. p->dtls must be set.
void Endpoint::flush(const std::shared_ptr<Peer>& p) {
  switch (p->dtls->state()) {
    case DtlsSession::State::kFailed:
    case DtlsSession::State::kClosed:
      return fail(p, p->dtls->failure());
    case DtlsSession::State::kHandshaking:
      return;
    case DtlsSession::State::kOpen:
      break;
  }
  if (!p->channels) on_dtls_open(p);
  // Still empty if on_dtls_open() failed, in which case the peer has already been removed.
  if (!p->channels) return;
  for (auto& record : p->dtls->take_received()) {
    p->channels->receive_packet(record);
  }
}

void Endpoint::on_dtls_open(const std::shared_ptr<Peer>& p) {
  std::weak_ptr<Peer> weak = p;
  auto self = weak_from_this();
  // The peer owns the channels and they own this sink, so a strong pointer here would form a cycle
  // that keeps all of them alive.
  auto sink = [weak, self](ByteView packet) {
    auto peer = weak.lock();
    auto ep = self.lock();
    if (!peer || !ep || !peer->dtls || peer->dtls->state() != DtlsSession::State::kOpen) return;
    (void)peer->dtls->send(packet);
  };
  auto channels = DataChannelConnection::create(ex_, p->outbound ? DtlsRole::kClient : DtlsRole::kServer,
                                                std::move(sink), config_.data_channels);
  if (!channels.ok()) return fail(p, channels.error().message());
  p->channels = std::move(channels).value();
  auto self_strong = shared_from_this();
  asio::co_spawn(ex_, [self_strong, p]() -> asio::awaitable<void> { co_await self_strong->run_noise(p); },
                 asio::detached);
}

// Authenticates the peer on the handshake channel and turns it into a connection. It runs after
// DTLS has opened, which is why the remote fingerprint is read without a test.
asio::awaitable<void> Endpoint::run_noise(std::shared_ptr<Peer> p) {
  auto channel = p->channels->handshake_stream();
  const Fingerprint local = dtls_->fingerprint();
  const Fingerprint remote = *p->dtls->remote_fingerprint();
  // The dialer answers (Noise responder); the listener, which saw the
  // dialer's fingerprint only now, starts.
  Bytes prologue = p->outbound ? noise_prologue(local, remote) : noise_prologue(remote, local);
  auto auth = co_await authenticate(*channel, identity_, !p->outbound, std::move(prologue), p->expected);
  // The await may have taken long enough for the peer to be removed, or for a new one to take its
  // address, so the table must still hold this very object.
  auto it = peers_.find(p->remote);
  if (shut_ || it == peers_.end() || it->second != p) co_return;  // failed or timed out meanwhile
  if (!auth.ok()) co_return fail(p, auth.error().message());
  if (p->outbound) {
    // We read the last handshake message: the peer is done with id 0.
    p->channels->close_handshake_stream();
  } else {
    p->channels->close_handshake_stream_after_peer_moves_on(kHandshakeChannelLinger);
  }
  channel.reset();
  // From here the handshake deadline no longer applies, and the slot becomes free for another
  // inbound peer.
  p->authenticated = true;
  give_back_slot(*p);
  auto conn = std::make_shared<WebrtcConnection>(shared_from_this(), p->remote, p->channels, auth->peer, auth->key);
  if (p->wait) {
    p->wait->result = conn;
    p->wait->done.notify();
  } else if (on_incoming_) {
    on_incoming_(std::move(conn));
  }
}

// Removes a peer and tells whoever is waiting for it. A peer that is no longer in the table is
// ignored, which makes repeated calls harmless.
void Endpoint::fail(const std::shared_ptr<Peer>& p, const std::string& why) {
  auto it = peers_.find(p->remote);
  if (it == peers_.end() || it->second != p) return;
  // Erased before the close calls below, because closing the channels can lead back here through
  // forget().
  peers_.erase(it);
  give_back_slot(*p);
  if (p->wait && !p->wait->result) {
    p->wait->result = Error(why);
    // The error handler hears only of inbound peers that got as far as DTLS; an address that sent
    // checks and nothing more goes quietly.
    p->wait->done.notify();
  } else if (!p->outbound && !p->authenticated && p->dtls && on_error_) {
    on_error_(p->remote, why);
  }
  // The channels close first, while DTLS is still open, because their sink drops packets in any
  // other state.
  if (p->channels) p->channels->close();
  if (p->dtls && p->dtls->state() == DtlsSession::State::kOpen) {
    p->dtls->close();
  }
}

void Endpoint::forget(const udp::endpoint& remote) {
  auto it = peers_.find(remote);
  if (it == peers_.end()) return;
  auto p = it->second;
  fail(p, "webrtc-direct connection closed");
}

asio::awaitable<Result<std::shared_ptr<WebrtcConnection>>> Endpoint::dial(WebrtcTarget target,
                                                                          std::optional<PeerId> expected_peer) {
  if (shut_) co_return Error("webrtc-direct endpoint shut down");
  if (!target.certhash) co_return Error("webrtc-direct address has no certhash");
  // The table holds one peer per address, so a dial also fails when that address has already
  // connected to us. Nothing suspends between this test and the insertion below.
  if (peers_.count(target.endpoint)) co_return Error("already connected to " + target.endpoint.address().to_string());
  auto p = std::make_shared<Peer>();
  p->remote = target.endpoint;
  p->outbound = true;
  p->ufrag = random_ufrag();
  p->checker.emplace(p->ufrag);
  // The certhash from the address goes to the session as the fingerprint to expect. The session
  // waits until on_stun() starts it after the first answered check.
  auto s = DtlsSession::create(dtls_, DtlsSession::Role::kClient, *target.certhash);
  if (!s.ok()) co_return s.error();
  p->dtls = std::move(s).value();
  send_dtls_to(p);
  p->expected = std::move(expected_peer);
  p->wait = std::make_shared<DialWait>(ex_);
  const auto now = Clock::now();
  p->deadline = now + config_.handshake_timeout;
  p->last_heard = now;
  p->next_check = now + p->check_interval;
  // Entered before the first check is sent, so that the answer finds its peer.
  peers_[p->remote] = p;
  send(p->checker->make_check(), p->remote);
  auto wait = p->wait;
  while (!wait->result) co_await wait->done.wait();
  co_return std::move(*wait->result);
}

void Endpoint::send_dtls_to(const std::shared_ptr<Peer>& p) {
  p->dtls->set_datagram_sink([weak = weak_from_this(), remote = p->remote](ByteView d) {
    if (auto ep = weak.lock()) ep->send(d, remote);
  });
}

void Endpoint::send(ByteView datagram, const udp::endpoint& to) {
  if (!socket_.is_open()) return;
  // A datagram the kernel cannot take now is lost like any other, and
  // SCTP and DTLS send it again.
  udp_.send(datagram, to);
  // Outside a batch the first send posts one flush, and further sends before it runs share it.
  if (in_batch_ || flush_posted_) return;
  flush_posted_ = true;
  asio::post(ex_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // Reset before flushing, so that a later send posts a new flush.
      self->flush_posted_ = false;
      self->flush_sends();
    }
  });
}

void Endpoint::flush_sends() {
  // A posted flush may run after shut_down() has closed the socket.
  if (socket_.is_open()) udp_.flush();
}

}  // namespace kovra::p2p::webrtc_direct
