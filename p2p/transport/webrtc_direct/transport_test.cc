#include "p2p/transport/webrtc_direct/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/testing/stun_flood.h"

namespace kovra::p2p::webrtc_direct {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <typename F>
bool run_until(asio::io_context& io, F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(5ms);
  return done();
}

const udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// A node's half: its identity, certificate and one endpoint.
struct Side {
  Ed25519Keypair identity = Ed25519Keypair::generate();
  PeerId peer = PeerId::from_public_key(identity.public_key());
  std::shared_ptr<DtlsContext> dtls;
  std::shared_ptr<Endpoint> endpoint;
  std::vector<std::shared_ptr<WebrtcConnection>> incoming;
  std::vector<std::string> errors;

  Side(asio::io_context& io, bool listen, EndpointConfig config = {}) {
    dtls = *DtlsContext::create(*make_certificate());
    endpoint = *Endpoint::bind(io.get_executor(), identity, dtls, kLoopback, listen, config);
    endpoint->start(
        [this, &io](std::shared_ptr<WebrtcConnection> c) {
          c->start([&io](std::shared_ptr<AsyncStream> s) { asio::co_spawn(io, echo(s), asio::detached); },
                   [](const Error&) {});
          incoming.push_back(std::move(c));
        },
        [this](const udp::endpoint&, const std::string& e) { errors.push_back(e); });
  }
  ~Side() { endpoint->shut_down(); }
  WebrtcTarget target() const { return {endpoint->local_endpoint(), dtls->fingerprint()}; }

  // Sends back what it reads, then ends its side.
  static asio::awaitable<void> echo(std::shared_ptr<AsyncStream> s) {
    auto all = co_await read_to_end(*s, 8 << 20);
    if (!all.ok()) co_return;
    (void)co_await s->write_all(*all);
    (void)co_await s->close_write();
  }
};

struct Dialled {
  std::optional<Result<std::shared_ptr<WebrtcConnection>>> result;
};

std::shared_ptr<Dialled> dial(asio::io_context& io, Side& from, WebrtcTarget to, std::optional<PeerId> expect) {
  auto d = std::make_shared<Dialled>();
  asio::co_spawn(io, [&from, to, expect, d]() -> asio::awaitable<void> {
    d->result = co_await from.endpoint->dial(to, expect);
    if (d->result->ok()) (*d->result).value()->start([](std::shared_ptr<AsyncStream>) {}, [](const Error&) {});
  }, asio::detached);
  return d;
}

// Writes payload on a new stream and reads the echo; true when it matches.
bool echoes(asio::io_context& io, WebrtcConnection& conn, const Bytes& payload) {
  std::optional<bool> same;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto s = conn.open_stream();
    if (!s.ok()) {
      same = false;
      co_return;
    }
    auto stream = *s;
    const bool wrote = (co_await stream->write_all(payload)).ok() && (co_await stream->close_write()).ok();
    auto back = co_await read_to_end(*stream, 8 << 20);
    same = wrote && back.ok() && *back == payload;
  }, asio::detached);
  run_until(io, [&] { return same.has_value(); }, std::chrono::seconds(60));
  return same.value_or(false);
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

TEST(WebrtcDirect, DialAuthenticatesBothPeersAndCarriesStreams) {
  asio::io_context io;
  Side listener(io, true), dialer(io, false);
  auto d = dial(io, dialer, listener.target(), listener.peer);
  ASSERT_TRUE(run_until(io, [&] { return d->result.has_value() && !listener.incoming.empty(); }));
  ASSERT_TRUE(d->result->ok()) << d->result->error().message();
  auto conn = d->result->value();
  EXPECT_EQ(conn->remote_peer(), listener.peer);
  EXPECT_EQ(listener.incoming[0]->remote_peer(), dialer.peer);
  EXPECT_EQ(listener.endpoint->pending_handshakes(), 0u);

  EXPECT_TRUE(echoes(io, *conn, pattern(1 << 20)));  // many 16 KiB messages each way
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(echoes(io, *conn, pattern(100 + i))) << i;
}

TEST(WebrtcDirect, WrongCerthashOrPeerIdRefusesThatDialOnly) {
  asio::io_context io;
  Side listener(io, true), good(io, false), bad_hash(io, false), bad_id(io, false);
  auto ok = dial(io, good, listener.target(), listener.peer);
  ASSERT_TRUE(run_until(io, [&] { return ok->result.has_value(); }));
  ASSERT_TRUE(ok->result->ok()) << ok->result->error().message();

  WebrtcTarget wrong = listener.target();
  (*wrong.certhash)[0] ^= 1;
  auto h = dial(io, bad_hash, wrong, listener.peer);
  auto i = dial(io, bad_id, listener.target(), PeerId::from_public_key(Ed25519Keypair::generate().public_key()));
  ASSERT_TRUE(run_until(io, [&] { return h->result.has_value() && i->result.has_value(); }));
  ASSERT_FALSE(h->result->ok());
  EXPECT_NE(h->result->error().message().find("certhash"), std::string::npos) << h->result->error().message();
  EXPECT_FALSE(i->result->ok());

  // The listener drops both failed peers and still serves the good one.
  // (It finishes Noise before the dialer has checked who it is, so the
  // wrong-id peer reaches it and is then closed by the dialer.)
  ASSERT_TRUE(run_until(io, [&] {
    return listener.endpoint->pending_handshakes() == 0 && listener.endpoint->connection_count() == 1;
  })) << listener.endpoint->connection_count();
  EXPECT_TRUE(echoes(io, *ok->result->value(), pattern(5000)));
  for (std::size_t k = 1; k < listener.incoming.size(); ++k) EXPECT_TRUE(listener.incoming[k]->is_closed());
}

// A raw UDP socket speaking STUN to the listener.
struct Prober {
  udp::socket socket;
  explicit Prober(asio::io_context& io) : socket(io, kLoopback) { socket.non_blocking(true); }
  void send(const Bytes& b, const udp::endpoint& to) { socket.send_to(asio::buffer(b), to); }
  // The next STUN message waiting, past anything else; nullopt when
  // nothing is waiting.
  struct Received {
    Bytes packet;
    stun::Message message;
    udp::endpoint from;
  };
  std::optional<Received> next() {
    Bytes buf(2048);
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return std::nullopt;
      auto m = stun::parse(ByteView(buf.data(), n));
      if (m.ok()) return Received{Bytes(buf.begin(), buf.begin() + n), *m, from};
    }
  }
  std::optional<stun::Message> poll() {
    auto r = next();
    return r ? std::optional<stun::Message>(r->message) : std::nullopt;
  }
};

TEST(WebrtcDirect, ForgedChecksMakeNoStateAndHandshakesAreBounded) {
  asio::io_context io;
  EndpointConfig config;
  config.max_pending = 4;
  config.handshake_timeout = 3s;
  Side listener(io, true, config);
  const udp::endpoint to = listener.endpoint->local_endpoint();

  // A check signed with the wrong password, then a good one: only the
  // good one is answered, and only it makes a pending handshake.
  Prober probe(io);
  const std::string ufrag = random_ufrag();
  stun::Message forged;
  forged.transaction = stun::random_transaction();
  forged.username = ufrag + ":" + ufrag;
  probe.send(stun::encode(forged, "libp2p+webrtc+v1/some-other-password"), to);
  IceChecker honest(ufrag);
  probe.send(honest.make_check(), to);
  std::optional<stun::Message> answer;
  ASSERT_TRUE(run_until(io, [&] {
    if (!answer) answer = probe.poll();
    return answer.has_value();
  }));
  EXPECT_NE(answer->transaction, forged.transaction);
  EXPECT_EQ(listener.endpoint->pending_handshakes(), 1u);

  // Valid checks from many sources fill the pending handshakes and no more.
  std::vector<std::unique_ptr<Prober>> flood;
  int answered = 0;
  for (int k = 0; k < 12; ++k) {
    flood.push_back(std::make_unique<Prober>(io));
    IceChecker c(random_ufrag());
    flood.back()->send(c.make_check(), to);
  }
  run_until(io, [&] {
    for (auto& f : flood) answered += f->poll().has_value();
    return answered >= 3;
  });
  io.run_for(200ms);  // any further answers would have come by now
  for (auto& f : flood) answered += f->poll().has_value();
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(listener.endpoint->pending_handshakes(), 4u);

  // They time out, and an honest peer gets in again.
  ASSERT_TRUE(run_until(io, [&] { return listener.endpoint->pending_handshakes() == 0; }));
  Side dialer(io, false);
  auto d = dial(io, dialer, listener.target(), listener.peer);
  ASSERT_TRUE(run_until(io, [&] { return d->result.has_value(); }));
  EXPECT_TRUE(d->result->ok()) << d->result->error().message();
}

// Ports of one flood whose binding requests were answered, once all that
// is coming has come.
std::size_t settled_answers(asio::io_context& io, p2p::testing::StunFlood& flood, std::size_t expected) {
  run_until(io, [&] { return flood.answered() >= expected; });
  io.run_for(300ms);  // any answer beyond would have come by now
  return flood.answered();
}

TEST(WebrtcDirect, OneAddressHoldsOnlyItsShareOfPendingHandshakes) {
  asio::io_context io;
  // Long handshakes: nothing expires while the test looks.
  Side listener(io, true, {.max_pending = 12, .max_pending_per_ip = 4, .handshake_timeout = 60s});
  const udp::endpoint to = listener.endpoint->local_endpoint();
  const auto ip = [](const char* a) { return asio::ip::make_address(a); };

  // More sessions than the whole table from one address, refreshed all
  // along: only its share is answered and kept.
  p2p::testing::StunFlood flood(io, "127.0.0.2", 20);
  flood.keep_refreshing(to, 100ms);
  EXPECT_EQ(settled_answers(io, flood, 4), 4u);
  EXPECT_EQ(listener.endpoint->pending_handshakes_from(ip("127.0.0.2")), 4u);

  // An honest dial from another address gets in while the flood goes on.
  Side dialer(io, false);
  auto d = dial(io, dialer, listener.target(), listener.peer);
  ASSERT_TRUE(run_until(io, [&] { return d->result.has_value(); }));
  ASSERT_TRUE(d->result->ok()) << d->result->error().message();
  EXPECT_TRUE(echoes(io, *d->result->value(), pattern(3000)));

  // Other addresses get their own shares until the table is full; the
  // finished dial gave its slot back, so three shares fill it.
  p2p::testing::StunFlood second(io, "127.0.0.3", 20), third(io, "127.0.0.4", 20), late(io, "127.0.0.5", 4);
  second.keep_refreshing(to, 100ms);
  third.keep_refreshing(to, 100ms);
  EXPECT_EQ(settled_answers(io, second, 4), 4u);
  EXPECT_EQ(settled_answers(io, third, 4), 4u);
  late.keep_refreshing(to, 100ms);
  EXPECT_EQ(settled_answers(io, late, 0), 0u);
  EXPECT_EQ(listener.endpoint->pending_handshakes(), 12u);
  EXPECT_EQ(listener.endpoint->pending_handshakes_from(ip("127.0.0.5")), 0u);
}

TEST(WebrtcDirect, RefreshedHandshakeStillEndsAtItsDeadline) {
  asio::io_context io;
  Side listener(io, true, {.max_pending_per_ip = 2, .handshake_timeout = 1s});
  const udp::endpoint to = listener.endpoint->local_endpoint();

  // One port, two ufrags: while the session of the first lives, the
  // second is refused ("ufrag changed"), so the second being answered
  // shows the first session is gone.
  Prober probe(io);
  IceChecker first(random_ufrag()), second(random_ufrag());
  // Each answer counts for the checker whose ufrag signed it.
  const auto pump = [&] {
    while (auto r = probe.next()) {
      (void)first.on_packet(r->packet, r->message, r->from);
      (void)second.on_packet(r->packet, r->message, r->from);
    }
  };
  probe.send(first.make_check(), to);
  ASSERT_TRUE(run_until(io, [&] {
    pump();
    return first.succeeded();
  }));
  probe.send(second.make_check(), to);
  io.run_for(200ms);
  pump();
  EXPECT_FALSE(second.succeeded()) << "the first session should still hold the address";

  // The first ufrag keeps refreshing; each round the second asks first,
  // and gets in as soon as the first session has been dropped.
  ASSERT_TRUE(run_until(io, [&] {
    probe.send(second.make_check(), to);
    probe.send(first.make_check(), to);
    io.run_for(50ms);
    pump();
    return second.succeeded();
  })) << "refreshing kept a handshake past its deadline";

  // Left alone, every pending handshake goes, and the address's share is
  // whole again for a new flood.
  ASSERT_TRUE(run_until(io, [&] { return listener.endpoint->pending_handshakes() == 0; }));
  EXPECT_EQ(listener.endpoint->pending_handshakes_from(asio::ip::make_address("127.0.0.1")), 0u);
  p2p::testing::StunFlood flood(io, "127.0.0.1", 5);
  flood.send_round(to);
  EXPECT_EQ(settled_answers(io, flood, 2), 2u);
}

TEST(WebrtcDirect, TargetsAndAddresses) {
  const Fingerprint fp = make_certificate()->fingerprint;
  const Multiaddr ours = multiaddr_of(udp::endpoint(asio::ip::make_address("127.0.0.1"), 9090), fp);
  EXPECT_EQ(ours.to_string(), "/ip4/127.0.0.1/udp/9090/webrtc-direct/certhash/" + certhash_text(fp));
  auto t = webrtc_target(ours.with_peer_id(PeerId::from_public_key(Ed25519Keypair::generate().public_key())));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->endpoint.port(), 9090);
  EXPECT_EQ(t->certhash, fp);
  EXPECT_FALSE(webrtc_target(*Multiaddr::parse("/ip4/127.0.0.1/udp/9090/webrtc-direct"))->certhash);
  for (const char* bad : {"/dns4/localhost/udp/9090/webrtc-direct", "/ip4/127.0.0.1/udp/9090/quic-v1",
                          "/ip4/127.0.0.1/udp/9090/webrtc-direct/ws"})
    EXPECT_FALSE(webrtc_target(*Multiaddr::parse(bad)).ok()) << bad;
}

}  // namespace
}  // namespace kovra::p2p::webrtc_direct
