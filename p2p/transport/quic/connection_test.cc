#include "p2p/transport/quic/connection.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "p2p/transport/quic/certificate.h"
#include "p2p/transport/quic/endpoint.h"
#include "p2p/transport/quic/test_initials.h"

namespace kovra::p2p::quic {
namespace connection_test {

using boost::asio::ip::make_address;

// Two endpoints joined by an in-memory network with a clock the test
// moves: a datagram sent is delivered on the next step unless the
// network is cut.
struct Net {
  Timestamp now = 1'000'000'000;
  udp::endpoint a_addr{make_address("10.0.0.1"), 1000};
  udp::endpoint b_addr{make_address("10.0.0.2"), 2000};
  Ed25519Keypair a_id = Ed25519Keypair::generate();
  Ed25519Keypair b_id = Ed25519Keypair::generate();
  std::shared_ptr<TlsContext> a_tls, b_tls;
  std::unique_ptr<Endpoint> a, b;
  std::shared_ptr<Connection> client, server;
  std::deque<std::pair<udp::endpoint, Bytes>> wire;
  std::vector<Event> client_events, server_events;
  bool cut = false;

  explicit Net(std::shared_ptr<TlsContext> b_override = nullptr,
               std::shared_ptr<TlsContext> a_override = nullptr) {
    a_tls = a_override ? a_override : TlsContext::create(a_id).value();
    b_tls = b_override ? b_override : TlsContext::create(b_id).value();
    a = std::make_unique<Endpoint>(a_tls, a_addr);
    b = std::make_unique<Endpoint>(b_tls, b_addr);
    b->set_listening(true);
  }

  Connection::Sink sink() {
    return [this](ByteView d, const udp::endpoint& to) {
      if (!cut) wire.emplace_back(to, Bytes(d.begin(), d.end()));
    };
  }

  void dial(std::optional<PeerId> expected) { client = a->connect(b_addr, std::move(expected), now).value(); }

  void drain_events() {
    if (client) while (auto e = client->poll_event()) client_events.push_back(std::move(*e));
    if (server) while (auto e = server->poll_event()) server_events.push_back(std::move(*e));
  }

  // One round: everyone sends, the wire delivers, timers fire when idle.
  void step() {
    if (client) client->flush(now, sink());
    if (server) server->flush(now, sink());
    if (wire.empty()) {
      Timestamp next = std::numeric_limits<Timestamp>::max();
      if (client) next = std::min(next, client->expiry());
      if (server) next = std::min(next, server->expiry());
      if (next == std::numeric_limits<Timestamp>::max()) return;
      now = std::max(now, next);
      if (client && client->expiry() <= now) client->handle_timeout(now);
      if (server && server->expiry() <= now) server->handle_timeout(now);
    }
    while (!wire.empty()) {
      auto [to, d] = std::move(wire.front());
      wire.pop_front();
      if (to == b_addr) {
        b->receive(d, a_addr, now, sink());
        for (auto& c : b->take_accepted()) server = c;
      } else {
        a->receive(d, b_addr, now, sink());
      }
    }
    drain_events();
  }

  template <typename Pred>
  bool run_until(Pred pred, int max_steps = 100'000) {
    for (int i = 0; i < max_steps; ++i) {
      if (pred()) return true;
      step();
    }
    return pred();
  }

  static bool has_connected(const std::vector<Event>& ev) {
    for (auto& e : ev) if (std::holds_alternative<event::Connected>(e)) return true;
    return false;
  }
  static std::optional<std::string> closed(const std::vector<Event>& ev) {
    for (auto& e : ev) if (auto* c = std::get_if<event::Closed>(&e)) return c->reason;
    return std::nullopt;
  }
  bool established() { return has_connected(client_events) && has_connected(server_events); }
};

TEST(QuicConnection, HandshakeAuthenticatesBothSides) {
  Net net;
  net.dial(PeerId::from_public_key(net.b_id.public_key()));
  ASSERT_TRUE(net.run_until([&] { return net.established(); }));
  EXPECT_EQ(*net.client->remote_peer(), PeerId::from_public_key(net.b_id.public_key()));
  EXPECT_EQ(*net.server->remote_peer(), PeerId::from_public_key(net.a_id.public_key()));
  for (auto& e : net.client_events) {
    if (auto* c = std::get_if<event::Connected>(&e)) {
      EXPECT_EQ(c->key, net.b_id.public_key());
    }
  }
}

TEST(QuicConnection, RefusesWrongPeerAndBrokenCertificates) {
  const auto stranger = Ed25519Keypair::generate();
  auto no_extension = make_certificate_with([](ByteView) -> std::optional<Bytes> { return std::nullopt; }).value();
  auto bad_signature = make_certificate_with([&](ByteView spki) -> std::optional<Bytes> {
                         Bytes msg = to_bytes(kSignaturePrefix);
                         append(msg, spki);
                         // Claims one key, signed by another.
                         return encode_signed_key(Ed25519Keypair::generate().public_key().encode(),
                                                  stranger.sign(msg));
                       }).value();
  auto tls_of = [](const Certificate& c) { return TlsContext::create_with(c.cert_der, c.key_der, {}).value(); };
  struct Case {
    const char* name;
    std::shared_ptr<TlsContext> server_tls, client_tls;
    bool expect_other_peer;
    const char* client_reason;  // what the dialler reports, when it refuses
  };
  const std::vector<Case> cases = {
      {"dialled id differs", nullptr, nullptr, true, "peer id mismatch"},
      {"server without extension", tls_of(no_extension), nullptr, false, "lacks the libp2p extension"},
      {"server with bad signature", tls_of(bad_signature), nullptr, false, "signature invalid"},
      {"client without extension", nullptr, tls_of(no_extension), false, nullptr},
  };
  for (const auto& c : cases) {
    Net net(c.server_tls, c.client_tls);
    net.dial(c.expect_other_peer ? std::optional(PeerId::from_public_key(stranger.public_key())) : std::nullopt);
    ASSERT_TRUE(net.run_until([&] { return Net::closed(net.client_events).has_value(); })) << c.name;
    EXPECT_FALSE(Net::has_connected(net.client_events)) << c.name;
    EXPECT_FALSE(Net::has_connected(net.server_events)) << c.name;
    if (c.client_reason) {
      EXPECT_NE(Net::closed(net.client_events)->find(c.client_reason), std::string::npos)
          << c.name << ": " << *Net::closed(net.client_events);
    }
  }
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

TEST(QuicConnection, StreamCarriesDataBothWaysPastTheWindows) {
  Net net;
  net.dial(std::nullopt);
  ASSERT_TRUE(net.run_until([&] { return net.established(); }));
  auto id = net.client->open_stream();
  ASSERT_TRUE(id.ok());
  // Larger than both receive windows, so flow control must reopen them
  // as the reader consumes.
  const Bytes up = random_bytes(20'000'000, 1);
  const Bytes down = random_bytes(300'000, 2);
  ASSERT_TRUE(net.client->stream_write(*id, up).ok());
  ASSERT_TRUE(net.client->stream_close_write(*id).ok());
  Bytes got_up, got_down;
  std::optional<StreamId> sid;
  std::vector<std::uint8_t> buf(65536);
  bool server_eof = false, client_eof = false;
  ASSERT_TRUE(net.run_until([&] {
    for (auto& e : net.server_events) {
      if (auto* o = std::get_if<event::StreamOpened>(&e)) sid = o->id;
    }
    net.server_events.clear();
    if (sid) {
      while (!server_eof && net.server->stream_readable(*sid)) {
        auto n = net.server->stream_read(*sid, buf);
        EXPECT_TRUE(n.ok());
        if (!n.ok()) return true;
        if (*n == 0) {
          server_eof = true;
          EXPECT_TRUE(net.server->stream_write(*sid, down).ok());
          EXPECT_TRUE(net.server->stream_close_write(*sid).ok());
        }
        got_up.insert(got_up.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    }
    while (!client_eof && net.client->stream_readable(*id)) {
      auto n = net.client->stream_read(*id, buf);
      EXPECT_TRUE(n.ok());
      if (!n.ok()) return true;
      if (*n == 0) client_eof = true;
      got_down.insert(got_down.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return server_eof && client_eof;
  }));
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
  // Everything was acknowledged, so nothing stays buffered.
  EXPECT_TRUE(net.run_until([&] { return net.client->stream_buffered(*id) == 0; }));
}

// A writer waiting for its queue to go out must hear when a flush sends
// some of it, not only when the peer acknowledges it.
TEST(QuicConnection, FlushThatSendsStreamDataWakesTheWriterBeforeAnyAck) {
  Net net;
  net.dial(std::nullopt);
  ASSERT_TRUE(net.run_until([&] { return net.established(); }));
  auto id = net.client->open_stream();
  ASSERT_TRUE(id.ok());
  const Bytes data = random_bytes(1'000'000, 3);
  ASSERT_TRUE(net.client->stream_write(*id, data).ok());
  EXPECT_EQ(net.client->stream_unsent(*id), data.size());
  net.client_events.clear();
  net.drain_events();
  net.client_events.clear();

  // One flush, nothing delivered: no acknowledgement can have come.
  std::size_t datagrams = 0;
  net.client->flush(net.now, [&](ByteView, const udp::endpoint&) { ++datagrams; });
  ASSERT_GT(datagrams, 0u);
  const std::size_t unsent = net.client->stream_unsent(*id);
  EXPECT_LT(unsent, data.size());
  EXPECT_EQ(net.client->stream_buffered(*id), data.size());
  net.drain_events();
  bool woken = false;
  for (auto& e : net.client_events) {
    if (auto* w = std::get_if<event::StreamWritable>(&e)) woken = woken || w->id == *id;
  }
  EXPECT_TRUE(woken);
  // A flush that sends nothing of the stream tells nothing.
  net.client_events.clear();
  net.client->stream_reset(*id);
  net.client->flush(net.now, [](ByteView, const udp::endpoint&) {});
  net.drain_events();
  for (auto& e : net.client_events) EXPECT_FALSE(std::holds_alternative<event::StreamWritable>(e));
}

TEST(QuicConnection, IdleTimeoutClosesOnlyASilentPath) {
  Net net;
  net.dial(std::nullopt);
  ASSERT_TRUE(net.run_until([&] { return net.established(); }));
  // Keep-alives hold a quiet connection open well past the idle time-out.
  const Timestamp start = net.now;
  ASSERT_TRUE(net.run_until([&] { return net.now - start > 60 * NGTCP2_SECONDS; }));
  EXPECT_FALSE(net.client->is_closed());
  EXPECT_FALSE(net.server->is_closed());
  // With the path cut, both ends give up after the idle time-out.
  net.cut = true;
  const Timestamp cut_at = net.now;
  ASSERT_TRUE(net.run_until([&] { return net.client->is_closed() && net.server->is_closed(); }));
  EXPECT_EQ(*Net::closed(net.client_events), "idle timeout");
  EXPECT_GE(net.now - cut_at, 9 * NGTCP2_SECONDS);
  EXPECT_LE(net.now - cut_at, 20 * NGTCP2_SECONDS);
}

TEST(QuicConnection, PeerMayHoldAtMost256StreamsAtOnce) {
  Net net;
  net.dial(std::nullopt);
  ASSERT_TRUE(net.run_until([&] { return net.established(); }));
  std::vector<StreamId> ids;
  for (int i = 0; i < 256; ++i) {
    auto id = net.client->open_stream();
    ASSERT_TRUE(id.ok()) << i;
    ASSERT_TRUE(net.client->stream_write(*id, as_bytes("x")).ok());
    ids.push_back(*id);
  }
  auto over = net.client->open_stream();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "stream limit reached");
  // Once one stream ends both ways, the server hands a slot back.
  ASSERT_TRUE(net.run_until([&] { return net.server && net.server->stream_count() == 256; }));
  ASSERT_TRUE(net.client->stream_close_write(ids[0]).ok());
  // Stream ids are the same on both ends.
  const StreamId first = ids[0];
  ASSERT_TRUE(net.server->stream_close_write(first).ok());
  std::vector<std::uint8_t> buf(16);
  ASSERT_TRUE(net.run_until([&] {
    while (net.server->stream_readable(first)) {
      auto n = net.server->stream_read(first, buf);
      if (!n.ok() || *n == 0) break;
    }
    while (net.client->stream_readable(ids[0])) {
      auto n = net.client->stream_read(ids[0], buf);
      if (!n.ok() || *n == 0) break;
    }
    return net.client->open_stream().ok();
  }, 1000));
}

// An answer written, closed and dropped at once (as request handlers do)
// still reaches the peer whole, and the peer's own side is neither reset
// nor stopped: some peers abandon a stream on STOP_SENDING, answer and all.
TEST(QuicConnection, DroppedFinishedStreamStillDeliversAndLetsThePeerFinish) {
  Net net;
  net.dial(std::nullopt);
  ASSERT_TRUE(net.run_until([&] { return net.established(); }));
  auto id = net.client->open_stream();
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(net.client->stream_write(*id, as_bytes("request")).ok());
  ASSERT_TRUE(net.run_until([&] { return net.server->stream_count() == 1 && net.server->stream_readable(*id); }));
  const Bytes answer = random_bytes(200'000, 3);
  ASSERT_TRUE(net.server->stream_write(*id, answer).ok());
  ASSERT_TRUE(net.server->stream_close_write(*id).ok());
  net.server->stream_release(*id);
  Bytes got;
  bool eof = false;
  std::vector<std::uint8_t> buf(65536);
  ASSERT_TRUE(net.run_until([&] {
    while (!eof && net.client->stream_readable(*id)) {
      auto n = net.client->stream_read(*id, buf);
      EXPECT_TRUE(n.ok()) << n.error().message();
      if (!n.ok()) return true;
      if (*n == 0) eof = true;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return eof;
  }));
  EXPECT_TRUE(got == answer);
  EXPECT_FALSE(net.client->stream_write_closed(*id));
  ASSERT_TRUE(net.client->stream_close_write(*id).ok());
  // Once both sides ended, the server forgets the stream.
  EXPECT_TRUE(net.run_until([&] { return net.server->stream_count() == 0; }));
}

// A dropped, finished stream waits for the peer only while the peer moves
// it on. One peer takes the whole answer and never ends its own side,
// another never reads (its window stays shut): either way the stream is
// reset and forgotten once the linger time passed without progress, and
// the connection carries on.
TEST(QuicConnection, DroppedStreamIsForgottenWhenThePeerStopsMovingIt) {
  Config narrow;
  narrow.stream_window = 65'536;
  narrow.connection_window = 131'072;
  const Timestamp linger = static_cast<Timestamp>(Config{}.stream_linger.count()) * NGTCP2_MILLISECONDS;
  struct Case {
    const char* name;
    bool client_reads;
  };
  for (const Case c : {Case{"reads all, never finishes", true}, Case{"never reads", false}}) {
    SCOPED_TRACE(c.name);
    Net net(nullptr, c.client_reads ? nullptr : TlsContext::create(Ed25519Keypair::generate(), narrow).value());
    net.dial(std::nullopt);
    ASSERT_TRUE(net.run_until([&] { return net.established(); }));
    auto id = net.client->open_stream();
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(net.client->stream_write(*id, as_bytes("request")).ok());
    ASSERT_TRUE(net.run_until([&] { return net.server->stream_count() == 1; }));
    const Bytes answer = random_bytes(300'000, 4);
    ASSERT_TRUE(net.server->stream_write(*id, answer).ok());
    ASSERT_TRUE(net.server->stream_close_write(*id).ok());
    net.server->stream_release(*id);
    const Timestamp released = net.now;

    std::size_t got = 0;
    bool eof = false;
    Timestamp last_ack = released;
    std::size_t buffered = net.server->stream_buffered(*id);
    std::vector<std::uint8_t> buf(65536);
    ASSERT_TRUE(net.run_until([&] {
      while (c.client_reads && !eof && net.client->stream_readable(*id)) {
        auto n = net.client->stream_read(*id, buf);
        if (!n.ok()) break;
        if (*n == 0) eof = true;
        got += *n;
      }
      if (net.server->stream_count() == 1 && net.server->stream_buffered(*id) != buffered) {
        buffered = net.server->stream_buffered(*id);
        last_ack = net.now;
      }
      return net.server->stream_count() == 0;
    }));
    // Not before the peer was idle on it for the linger time, nor long after.
    EXPECT_GE(net.now - last_ack, linger);
    EXPECT_LE(net.now - last_ack, linger + 2 * NGTCP2_SECONDS);
    if (c.client_reads) {
      EXPECT_TRUE(eof);
      EXPECT_EQ(got, answer.size());
    } else {
      EXPECT_LT(buffered, answer.size());  // the window let some through
      EXPECT_GT(buffered, 0u);             // and held the rest back
    }
    // The peer hears of it: its own side is stopped.
    EXPECT_TRUE(net.run_until([&] { return net.client->stream_write_closed(*id); }, 1000));
    EXPECT_FALSE(net.client->is_closed());
    EXPECT_FALSE(net.server->is_closed());
    // And a new stream still works.
    auto next = net.client->open_stream();
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(net.client->stream_write(*next, as_bytes("again")).ok());
    EXPECT_TRUE(net.run_until([&] { return net.server->stream_count() == 1 && net.server->stream_readable(*next); }));
  }
}

// What the client has had acknowledged on a stream: with a server that
// does not read, all of it is held there.
std::size_t acknowledged(const Connection& c, StreamId id, std::size_t written) {
  return written - c.stream_buffered(id);
}

// The server holds no more of a peer's streams than it reserved: streams it
// took before it was given a scope move into it, those with no room there
// are reset, new ones past it are refused, and a stream that is never read
// gets its first window and not a byte more. Reading one to its end gives
// its reservation back, and a new stream then finds room.
TEST(QuicConnection, StreamCreditIsReservedBeforeThePeerGetsIt) {
  Net net;
  net.dial(std::nullopt);
  ASSERT_TRUE(net.run_until([&] { return net.established(); }));
  const std::size_t first = Config{}.initial_stream_window;
  const Bytes payload = random_bytes(600'000, 5);
  std::vector<StreamId> ids;
  auto open_and_push = [&] {
    auto id = net.client->open_stream();
    EXPECT_TRUE(id.ok());
    EXPECT_TRUE(net.client->stream_write(*id, payload).ok());
    ids.push_back(*id);
  };
  for (int i = 0; i < 4; ++i) open_and_push();
  ASSERT_TRUE(net.run_until([&] { return net.server->stream_count() == 4; }));
  EXPECT_EQ(net.server->memory().used(), 4 * first);

  // Room for three first windows and a little: the fourth stream is reset.
  auto scope = MemoryScope::root("connection", 3 * first + first / 2);
  net.server->limit_memory(scope);
  EXPECT_EQ(scope->used(), 3 * first);
  EXPECT_EQ(net.server->refused_for_memory(), 1u);
  // Two more: neither has a whole first window of room.
  for (int i = 0; i < 2; ++i) open_and_push();

  const auto settled = [&] {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i < 3 ? acknowledged(*net.client, ids[i], payload.size()) < first : !net.client->stream_write_closed(ids[i])) {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(net.run_until(settled)) << [&] {
    std::string out;
    for (StreamId id : ids) {
      out += std::to_string(acknowledged(*net.client, id, payload.size())) + (net.client->stream_write_closed(id) ? " closed; " : " open; ");
    }
    return out;
  }();
  // Long after, nothing more went through on the streams nobody reads.
  const Timestamp until = net.now + 2 * NGTCP2_SECONDS;
  ASSERT_TRUE(net.run_until([&] { return net.now >= until; }));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(acknowledged(*net.client, ids[i], payload.size()), first) << i;
  EXPECT_EQ(net.server->refused_for_memory(), 3u);
  EXPECT_EQ(net.server->stream_count(), 4u);  // the reset one stays until its owner drops it
  EXPECT_LE(scope->peak(), 3 * first);
  EXPECT_GT(scope->refusals(), 0u);
  EXPECT_FALSE(net.server->is_closed());

  // The reader of the first stream takes all of it; its reservation goes.
  ASSERT_TRUE(net.client->stream_close_write(ids[0]).ok());
  std::size_t got = 0;
  bool eof = false;
  std::vector<std::uint8_t> buf(65536);
  ASSERT_TRUE(net.run_until([&] {
    while (!eof && net.server->stream_readable(ids[0])) {
      auto n = net.server->stream_read(ids[0], buf);
      if (!n.ok()) return true;
      if (*n == 0) eof = true;
      got += *n;
    }
    return eof;
  }));
  EXPECT_EQ(got, payload.size());
  EXPECT_EQ(scope->used(), 2 * first);
  EXPECT_LE(scope->peak(), 3 * first);
  net.server->stream_release(ids[0]);
  net.server->stream_release(ids[3]);

  // Now a new stream finds room and is carried.
  auto next = net.client->open_stream();
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(net.client->stream_write(*next, as_bytes("again")).ok());
  std::size_t again = 0;
  ASSERT_TRUE(net.run_until([&] {
    auto n = net.server->stream_read(*next, buf);
    if (n.ok()) again += *n;
    return again == 5 || net.client->stream_write_closed(*next);
  }));
  EXPECT_EQ(again, 5u);
  EXPECT_EQ(scope->used(), 3 * first);
}

// A reader that keeps up widens its stream's window past the first one, up
// to the ceiling at most; a reader that lags does not. Either way all of
// it is given back once the stream ended and was read.
TEST(QuicConnection, StreamWindowGrowsOnlyWhileItsReaderKeepsUp) {
  struct Case {
    const char* name;
    bool keeps_up;  // reads all there is at every step, or 4 KiB of it
  };
  const std::size_t first = Config{}.initial_stream_window;
  const std::size_t ceiling = Config{}.stream_window;
  for (const Case c : {Case{"keeps up", true}, Case{"lags", false}}) {
    SCOPED_TRACE(c.name);
    Net net;
    net.dial(std::nullopt);
    ASSERT_TRUE(net.run_until([&] { return net.established(); }));
    auto id = net.client->open_stream();
    ASSERT_TRUE(id.ok());
    const Bytes up = random_bytes(c.keeps_up ? 12'000'000 : 2'000'000, 6);
    ASSERT_TRUE(net.client->stream_write(*id, up).ok());
    ASSERT_TRUE(net.client->stream_close_write(*id).ok());
    ASSERT_TRUE(net.run_until([&] { return net.server && net.server->stream_count() == 1; }));
    std::size_t got = 0;
    bool eof = false;
    std::vector<std::uint8_t> buf(c.keeps_up ? 1 << 20 : 4096);
    ASSERT_TRUE(net.run_until([&] {
      while (!eof && net.server->stream_readable(*id)) {
        auto n = net.server->stream_read(*id, buf);
        if (!n.ok()) return true;
        if (*n == 0) eof = true;
        got += *n;
        if (!c.keeps_up) break;
      }
      return eof;
    }));
    EXPECT_EQ(got, up.size());
    const std::size_t peak = net.server->memory().peak();
    if (c.keeps_up) {
      EXPECT_GT(peak, first);
      EXPECT_LE(peak, ceiling);
    } else {
      EXPECT_EQ(peak, first);
    }
    EXPECT_EQ(net.server->memory().used(), 0u);
  }
}

TEST(QuicEndpoint, OtherVersionsGetVersionNegotiationForV1Only) {
  const auto id = Ed25519Keypair::generate();
  Endpoint server(TlsContext::create(id).value(), udp::endpoint(make_address("10.0.0.2"), 2000));
  server.set_listening(true);
  const udp::endpoint client(make_address("10.0.0.1"), 1000);
  // A client Initial of draft 29 (and one of an unknown version): long
  // header, version, 8-byte ids, padded to the 1200 bytes an Initial needs.
  for (std::uint32_t version : {0xff00001du, 0x1a2a3a4au}) {
    Bytes initial(1200, 0);
    initial[0] = 0xc0;
    for (int i = 0; i < 4; ++i) initial[1 + i] = static_cast<std::uint8_t>(version >> (24 - 8 * i));
    initial[5] = 8;
    for (int i = 0; i < 8; ++i) initial[6 + i] = static_cast<std::uint8_t>(0xd0 + i);
    initial[14] = 8;
    for (int i = 0; i < 8; ++i) initial[15 + i] = static_cast<std::uint8_t>(0x50 + i);
    std::vector<Bytes> answers;
    auto c = server.receive(initial, client, 1'000'000'000,
                            [&](ByteView d, const udp::endpoint& to) {
                              EXPECT_EQ(to, client);
                              answers.emplace_back(d.begin(), d.end());
                            });
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(server.size(), 0u);
    ASSERT_EQ(answers.size(), 1u) << std::hex << version;
    const Bytes& vn = answers[0];
    // Version 0, our ids swapped back, then the one version offered.
    ASSERT_EQ(vn.size(), 1u + 4 + 1 + 8 + 1 + 8 + 4);
    EXPECT_EQ(Bytes(vn.begin() + 1, vn.begin() + 5), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(vn[6], 0x50);
    EXPECT_EQ(vn[15], 0xd0);
    EXPECT_EQ(Bytes(vn.end() - 4, vn.end()), Bytes({0, 0, 0, 1}));
  }
}

// A listener whose every client must come back with a Retry token, and
// the one client that dials it. Steps by hand up to the Initial that
// carries the token.
struct RetriedDial {
  Net net;
  Bytes retry;
  Bytes second_initial;

  explicit RetriedDial(Config config)
      : net(TlsContext::create(Ed25519Keypair::generate(), config).value()) {
    net.dial(std::nullopt);
    net.client->flush(net.now, net.sink());
    Bytes first = take_one();
    EXPECT_EQ(net.b->receive(first, net.a_addr, net.now, net.sink()), nullptr);
    EXPECT_EQ(net.b->size(), 0u) << "a Retry makes no state";
    retry = take_one();
    net.a->receive(retry, net.b_addr, net.now, net.sink());
    net.client->flush(net.now, net.sink());
    second_initial = take_one();
  }

  // The one datagram on the wire.
  Bytes take_one() {
    EXPECT_EQ(net.wire.size(), 1u);
    if (net.wire.empty()) return {};
    Bytes d = std::move(net.wire.front().second);
    net.wire.clear();
    return d;
  }
};

TEST(QuicEndpoint, RetryTokenAdmitsOnlyItsOwnClientWithinItsLifetime) {
  Config config;
  config.retry_from = 0;
  config.retry_token_lifetime = std::chrono::milliseconds(100);
  const Timestamp late = 200 * NGTCP2_MILLISECONDS;
  struct Case {
    const char* name;
    bool other_port;
    bool other_listener;
    Timestamp delay;
    bool admitted;
  };
  const Case cases[] = {
      {"the client that got the Retry", false, false, 0, true},
      {"the same address from another port", true, false, 0, false},
      {"after the token's lifetime", false, false, late, false},
      {"at another listener", false, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetriedDial d(config);
    EXPECT_EQ(long_type(d.retry), LongType::kRetry);
    ASSERT_EQ(long_type(d.second_initial), LongType::kInitial);
    Net& net = d.net;
    net.now += c.delay;
    udp::endpoint from = net.a_addr;
    if (c.other_port) from.port(static_cast<unsigned short>(from.port() + 1));
    Endpoint other(TlsContext::create(Ed25519Keypair::generate(), config).value(), net.b_addr);
    other.set_listening(true);
    Endpoint& listener = c.other_listener ? other : *net.b;
    auto opened = listener.receive(d.second_initial, from, net.now, net.sink());
    EXPECT_EQ(opened != nullptr, c.admitted);
    EXPECT_EQ(listener.size(), c.admitted ? 1u : 0u);
    if (c.admitted) {
      net.server = opened;
      ASSERT_TRUE(net.run_until([&] { return net.established(); }));
      continue;
    }
    // Refused with a close the client can read, not silence.
    ASSERT_EQ(net.wire.size(), 1u);
    EXPECT_EQ(net.wire.front().first, from);
    EXPECT_EQ(long_type(net.wire.front().second), LongType::kInitial);
    if (from != net.a_addr) continue;
    ASSERT_TRUE(net.run_until([&] { return Net::closed(net.client_events).has_value(); }, 100));
    EXPECT_EQ(Net::closed(net.client_events)->rfind("closed by peer", 0), 0u) << *Net::closed(net.client_events);
  }
}

TEST(QuicEndpoint, InitialsPastTheCapsMakeNoConnectionAndBusyOnesGetARetry) {
  constexpr std::size_t kOff = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* name;
    std::size_t total_cap, per_ip_cap, retry_from, retry_per_ip_from;
    int sources, per_source;
    std::size_t pending, retries;
  };
  const Case cases[] = {
      {"one address past its cap", 256, 8, kOff, kOff, 1, 50, 8, 0},
      {"many addresses past the total cap", 12, 32, kOff, kOff, 10, 5, 12, 0},
      {"one busy address", 256, 32, kOff, 4, 1, 50, 4, 46},
      {"a busy listener", 256, 32, 6, kOff, 10, 5, 6, 44},
  };
  const udp::endpoint server_addr(make_address("10.0.0.2"), 2000);
  auto client_tls = TlsContext::create(Ed25519Keypair::generate()).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.max_pending_handshakes = c.total_cap;
    config.max_pending_handshakes_per_ip = c.per_ip_cap;
    config.retry_from = c.retry_from;
    config.retry_per_ip_from = c.retry_per_ip_from;
    Endpoint server(TlsContext::create(Ed25519Keypair::generate(), config).value(), server_addr);
    server.set_listening(true);
    std::size_t retries = 0, others = 0;
    const Connection::Sink sink = [&](ByteView d, const udp::endpoint&) {
      ++(long_type(d) == LongType::kRetry ? retries : others);
    };
    const Timestamp now = 1'000'000'000;
    for (int s = 0; s < c.sources; ++s) {
      for (int i = 0; i < c.per_source; ++i) {
        // Each from its own port, as a flood from one host would come.
        const udp::endpoint from(make_address("10.0.1." + std::to_string(s + 1)),
                                 static_cast<unsigned short>(10'000 + i));
        server.receive(client_initial(client_tls, from, server_addr, now), from, now, sink);
      }
    }
    EXPECT_EQ(server.pending_handshakes(), c.pending);
    EXPECT_EQ(server.size(), c.pending) << "nothing is kept of a dropped or retried Initial";
    EXPECT_EQ(retries, c.retries);
    EXPECT_EQ(others, 0u);
    for (auto& conn : server.take_accepted()) server.remove(conn.get());
    EXPECT_EQ(server.pending_handshakes(), 0u);
    EXPECT_EQ(server.pending_handshakes_from(make_address("10.0.1.1")), 0u);
  }
}

}  // namespace connection_test
}  // namespace kovra::p2p::quic
