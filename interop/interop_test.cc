// Our swarm against unmodified js-libp2p peers, over TCP and WebSocket,
// in both directions.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "js_peer.h"
#include "p2p/identify/identify.h"
#include "p2p/ping/ping.h"
#include "p2p/request_response/request_response.h"
#include "p2p/swarm/swarm.h"
#include "p2p/testing/stun_flood.h"
#include "p2p/transport/webrtc_direct/transport.h"
#include "test_protocols.h"
#include "wire/cbor/records/handshake_message.h"

namespace kovra::interop {
namespace {

// The node's handshake messages as CBOR, the codec the daemon gives its
// request-response member.
struct HandshakeCodec {
  using Request = wire::HandshakeMessage;
  using Response = wire::HandshakeMessage;
  // One encoder serves both directions, because requests and responses share a message type.
  static Bytes encode(const wire::HandshakeMessage& m) {
    Bytes out;
    m.serialize_cbor(out);
    return out;
  }
  static Bytes encode_request(const Request& m) { return encode(m); }
  static Bytes encode_response(const Response& m) { return encode(m); }
  // Bytes that are no handshake message come back as an error in the Result.
  // CborRequestResponseBothWays sends such a request and expects an InboundFailure for it, with no
  // InboundRequest.
  static Result<Request> decode_request(ByteView b) { return wire::HandshakeMessage::deserialize_cbor(b); }
  static Result<Response> decode_response(ByteView b) { return wire::HandshakeMessage::deserialize_cbor(b); }
};
using Handshake = request_response::RequestResponse<HandshakeCodec>;
using HandshakeEvents = Handshake::Types;
inline const std::string kHandshake = "/kovra/1.0.0/handshake";

// One node under test: a swarm with its behaviours, plus lists of the events they gave. drain()
// moves events out of the queues into these lists, which only grow, so a count covers the whole
// test and a test can look back at an event that came before it began to wait.
struct CppNode {
  explicit CppNode(asio::io_context& io, SwarmConfig config = {})
      : swarm(io.get_executor(), Ed25519Keypair::generate(), std::move(config)),
        identify(swarm),
        ping(swarm),
        protocols(io.get_executor()),
        handshake(swarm, request_response::Config{kHandshake}) {
    swarm.add_behaviour(identify);
    swarm.add_behaviour(ping);
    swarm.add_behaviour(protocols);
    swarm.add_behaviour(handshake);
  }
  // Declared before the behaviours, which are constructed from it: members are initialised in this
  // order and destroyed in reverse, so the swarm exists for the whole life of each behaviour.
  Swarm swarm;
  identify::Identify identify;
  ping::Ping ping;
  TestProtocols protocols;
  Handshake handshake;
  std::vector<SwarmEvent> events;
  std::vector<ping::Event> pings;
  std::vector<identify::Event> identified;
  std::vector<Handshake::Event> handshakes;

  // Answers each "PING" at once with a "PONG" one past its time, so a js
  // requester can check what we decoded; every event is kept.
  void drain() {
    while (auto e = swarm.poll_event()) events.push_back(std::move(*e));
    while (auto e = ping.poll()) pings.push_back(std::move(*e));
    while (auto e = identify.poll()) identified.push_back(std::move(*e));
    while (auto e = handshake.poll()) {
      // r points into *e, so the answer is sent before the event is moved into the list. For a
      // PING of time 42 the PONG carries 43.
      if (auto* r = std::get_if<HandshakeEvents::InboundRequest>(&*e); r && r->request.kind == "PING") {
        (void)handshake.send_response(*r->channel, wire::HandshakeMessage{"PONG", r->request.sent_at_ms + 1});
      }
      handshakes.push_back(std::move(*e));
    }
  }
  template <typename T>
  std::vector<T> handshake_events() {
    return alternatives_of<T>(handshakes);
  }
  template <typename T>
  std::vector<T> of_kind() {
    return alternatives_of<T>(events);
  }
  // The kept events of one variant alternative, after taking in new ones.
  template <typename T, typename Events>
  std::vector<T> alternatives_of(const Events& kept) {
    // kept refers to one of the lists that drain() appends to, so the loop below sees what has
    // just come in.
    drain();
    // Copies are returned, so a later drain() that regrows the list does not invalidate what a
    // test holds.
    std::vector<T> out;
    for (const auto& e : kept) {
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    }
    return out;
  }
};

// Runs io in 5 ms slices until done() holds or the limit passes. done() is asked once more at the
// end, so it must give the same answer when repeated, and an event that arrives in the last slice
// still counts. Handlers run on the calling thread, so done() can read the node's state without
// locks.
template <typename F>
bool run_until(asio::io_context& io, F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
  return done();
}

// Starts one js peer and one C++ node on a shared io_context for each test, with the transport
// name as the parameter. The two dial helpers give a test a connection in the direction it wants.
// Waiting goes through run_until() or the js peer's calls, which both run io, so neither side
// stalls the other.
class Interop : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::vector<std::string> args;
    // tcp and ws need no flag; the other two are passed as --quic or --webrtc.
    if (GetParam() == "quic" || GetParam() == "webrtc") args.push_back("--" + GetParam());
    js = std::make_unique<JsPeer>(io, "peer.mjs", args);
    // GTEST_SKIP returns from SetUp, so node stays null and the coroutine below is not started.
    // TearDown still runs and must cope with that.
    if (!js->started()) GTEST_SKIP() << "interop/node_modules missing (run npm ci in interop/)";
    node = std::make_unique<CppNode>(io, swarm_config());
    js_peer = *PeerId::parse(js->peer_id());
    // Our members answer while a js command waits on us, too.
    asio::co_spawn(io, [this, alive = alive_]() -> asio::awaitable<void> {
      asio::steady_timer tick(io);
      // The coroutine holds its own share of the flag. Once TearDown clears it, the coroutine ends
      // at its next wake-up without touching node. The 2 ms timer also keeps io from running out
      // of work, which would stop it.
      while (*alive) {
        node->drain();
        tick.expires_after(std::chrono::milliseconds(2));
        boost::system::error_code ec;
        co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }, asio::detached);
  }
  void TearDown() override {
    *alive_ = false;
    // Comes after the flag is cleared and runs io, which gives the draining coroutine a chance to
    // end before node goes. The answer is ignored, since the peer may exit before it gives one.
    if (js && js->started()) (void)js->call({{"cmd", "exit"}}, std::chrono::seconds(5));
    node.reset();
    js.reset();
  }

  // Called from SetUp, not from a constructor, so an override in a derived fixture takes effect.
  virtual SwarmConfig swarm_config() const { return {}; }

  // Our listen address for the transport under test.
  Multiaddr listen_here() {
    // Port 0 lets the system pick a free port, so the address js can dial has to be read from the
    // NewListenAddr event below.
    const char* address = GetParam() == "ws"       ? "/ip4/127.0.0.1/tcp/0/ws"
                          : GetParam() == "quic"   ? "/ip4/127.0.0.1/udp/0/quic-v1"
                          : GetParam() == "webrtc" ? "/ip4/127.0.0.1/udp/0/webrtc-direct"
                                                   : "/ip4/127.0.0.1/tcp/0";
    auto id = node->swarm.listen(*Multiaddr::parse(address));
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(id.ok());
    auto addrs = node->of_kind<swarm_event::NewListenAddr>();
    EXPECT_FALSE(addrs.empty());
    // The newest address, with our peer id added so that js's dial names the peer it expects.
    return addrs.back().address.with_peer_id(node->swarm.local_peer_id());
  }

  // js dials us; both sides must agree on the peer ids.
  void js_dials_us() {
    const Multiaddr addr = listen_here();
    auto r = js->call({{"cmd", "dial"}, {"addr", addr.to_string()}});
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->at("ok").as_bool()) << json::serialize(*r);
    EXPECT_EQ(r->at("peer").as_string(), node->swarm.local_peer_id().to_base58());
    // js may report success before our swarm has taken the connection in, so our side is awaited
    // too.
    ASSERT_TRUE(run_until(io, [&] { return node->swarm.is_connected(js_peer); }));
  }

  // We dial js.
  void we_dial_js() {
    const auto addr = Multiaddr::parse(js->address(GetParam()));
    ASSERT_TRUE(addr.ok());
    ASSERT_TRUE(node->swarm.dial(*addr).ok());
    // Waits for either outcome, so a refused dial fails at once with its error instead of using up
    // the 20 s.
    ASSERT_TRUE(run_until(io, [&] {
      return !node->of_kind<swarm_event::ConnectionEstablished>().empty() ||
             !node->of_kind<swarm_event::OutgoingConnectionError>().empty();
    }));
    auto est = node->of_kind<swarm_event::ConnectionEstablished>();
    ASSERT_EQ(est.size(), 1u) << (node->of_kind<swarm_event::OutgoingConnectionError>().empty()
                                      ? ""
                                      : node->of_kind<swarm_event::OutgoingConnectionError>()[0].error);
    EXPECT_EQ(est[0].peer, js_peer);
    EXPECT_TRUE(est[0].endpoint.dialer);
  }

  // Why our connections ended, for failure messages.
  std::string closed_causes() {
    std::string out;
    for (const auto& c : node->of_kind<swarm_event::ConnectionClosed>()) out += "closed: " + c.cause + "\n";
    return out;
  }

  // Runs a coroutine on io to completion (bounded in time).
  template <typename T>
  std::optional<T> run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::optional<T> result;
    // An exception in the task is not rethrown: asio then passes a default T, which for the bool
    // used in this file reads as failure. An empty result means that the limit passed.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T v) { result = std::move(v); });
    run_until(io, [&] { return result.has_value(); }, limit);
    return result;
  }

  // Streams size bytes to the js sink on count streams at once; true when
  // every stream's count and hash came back right.
  bool send_to_js_sink(std::size_t size, int count) {
    // done counts streams that ended in whatever way and stops the wait; good counts those whose
    // answer was right. Plain ints are enough, as the coroutines share one thread.
    int done = 0, good = 0;
    for (int k = 0; k < count; ++k) {
      asio::co_spawn(io, [&, size]() -> asio::awaitable<void> {
        std::vector<std::string> protocols{kSink};
        auto s = co_await node->swarm.open_stream(js_peer, protocols);
        if (!s.ok()) {
          // A stream that could not be opened still counts as done; without this the wait below
          // would run to its limit.
          ++done;
          co_return;
        }
        Sha256 hash;
        std::size_t sent = 0;
        bool ok = true;
        for (std::size_t i = 0; sent < size && ok; ++i) {
          // The last block may be short: for size 100000 the blocks are 65536 and then 34464
          // bytes. A failed write clears ok and ends the loop.
          const std::size_t n = std::min<std::size_t>(65536, size - sent);
          const Bytes b = test_block(i, n);
          hash.update(b);
          ok = (co_await s->stream->write_all(b)).ok();
          sent += n;
        }
        (void)co_await s->stream->close_write();
        auto answer = co_await read_to_end(*s->stream, 1024);
        const auto d = hash.finish();
        // The answer is the byte count, a space and the SHA-256 in hex, so a lost or changed byte
        // shows. For 100000 bytes that is "100000 " and 64 hex digits.
        const std::string expect = std::to_string(size) + " " + hex_encode(std::string(d.begin(), d.end()));
        if (ok && answer.ok() && to_string(*answer) == expect) ++good;
        ++done;
      }, asio::detached);
    }
    run_until(io, [&] { return done == count; }, std::chrono::seconds(240));
    return good == count;
  }

  // Declared first so that it is destroyed last, after the peer and the node that were built on
  // it.
  asio::io_context io;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<JsPeer> js;
  std::unique_ptr<CppNode> node;
  // A throwaway id until SetUp stores the one js reported.
  PeerId js_peer = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
};

// js pings on command, while our ping member needs no request: it pings by itself once connected,
// and the test waits for its first result.
TEST_P(Interop, JsDialsUsAndPingsBothWays) {
  js_dials_us();
  auto r = js->call({{"cmd", "ping"}, {"peer", node->swarm.local_peer_id().to_base58()}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->at("ok").as_bool()) << json::serialize(*r);
  ASSERT_TRUE(run_until(io, [&] {
    node->drain();
    return !node->pings.empty();
  }));
  EXPECT_EQ(node->pings[0].peer, js_peer);
  EXPECT_TRUE(node->pings[0].rtt.has_value()) << node->pings[0].error;
}

// The same two pings over a connection we opened, with our own result awaited first.
TEST_P(Interop, WeDialJsAndPingsBothWays) {
  we_dial_js();
  ASSERT_TRUE(run_until(io, [&] {
    node->drain();
    return !node->pings.empty();
  }));
  EXPECT_TRUE(node->pings[0].rtt.has_value()) << node->pings[0].error;
  auto r = js->call({{"cmd", "ping"}, {"peer", node->swarm.local_peer_id().to_base58()}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->at("ok").as_bool()) << json::serialize(*r);
}

// Checks what each side learnt about the other through identify.
void expect_identified(CppNode& node, JsPeer& js, const PeerId& js_peer, asio::io_context& io,
                       const std::string& transport) {
  // Where each side sees the other: a TCP port, or a UDP port with QUIC
  // and WebRTC-direct.
  const bool udp = transport == "quic" || transport == "webrtc";
  // The port is left out of the comparison, since nothing here fixes it.
  const std::string observed_prefix = udp ? "/ip4/127.0.0.1/udp/" : "/ip4/127.0.0.1/tcp/";
  std::optional<identify::events::Received> got;
  ASSERT_TRUE(run_until(io, [&] {
    node.drain();
    for (auto& e : node.identified) {
      // The list is scanned from the start on each pass, and a later Received replaces an earlier
      // one.
      if (auto* r = std::get_if<identify::events::Received>(&e)) got = *r;
    }
    return got.has_value();
  }));
  EXPECT_EQ(got->peer, js_peer);
  EXPECT_TRUE(got->info.agent_version.starts_with("js-libp2p")) << got->info.agent_version;
  EXPECT_FALSE(got->info.listen_addrs.empty());
  EXPECT_NE(std::find(got->info.protocols.begin(), got->info.protocols.end(), "/ipfs/ping/1.0.0"),
            got->info.protocols.end());
  ASSERT_TRUE(got->info.observed_addr.has_value());
  EXPECT_TRUE(got->info.observed_addr->to_string().starts_with(observed_prefix))
      << got->info.observed_addr->to_string();
  ASSERT_TRUE(got->info.public_key.has_value());
  // Ties the key js sent to its peer id; the key of another peer would not match.
  EXPECT_TRUE(js_peer.matches(*got->info.public_key));

  // js may have printed this event already: wait_event searches the collected lines before it
  // waits. The peer test picks the event about us.
  auto seen = js.wait_event([&](const json::object& e) {
    return e.at("event").as_string() == "identify" &&
           e.at("peer").as_string() == node.swarm.local_peer_id().to_base58();
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->at("protocolVersion").as_string(), "/kovra/1.0.0");
  EXPECT_EQ(seen->at("agentVersion").as_string(), "kovra-p2p/0.1.0");
  std::vector<std::string> protocols;
  for (const auto& p : seen->at("protocols").as_array()) protocols.emplace_back(p.as_string());
  // Each behaviour must have added its protocols to what identify announces: two for identify
  // itself, one for ping, and kRr from the test protocols.
  for (const std::string& want : std::vector<std::string>{"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0", kRr}) {
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), want), protocols.end()) << want;
  }
  // as_string throws on other JSON kinds, so the type is asserted first.
  ASSERT_TRUE(seen->at("observedAddr").is_string());
  EXPECT_TRUE(std::string(seen->at("observedAddr").as_string()).starts_with(observed_prefix))
      << seen->at("observedAddr").as_string();
  // The prefix alone would accept a bare UDP address; for QUIC the rest has to name the protocol
  // too.
  if (transport == "quic") {
    EXPECT_NE(std::string(seen->at("observedAddr").as_string()).find("/quic-v1"), std::string::npos);
  }
}

TEST_P(Interop, IdentifyFieldsSeenOnBothSidesWhenJsDials) {
  js_dials_us();
  expect_identified(*node, *js, js_peer, io, GetParam());
}

TEST_P(Interop, IdentifyFieldsSeenOnBothSidesWhenWeDial) {
  we_dial_js();
  expect_identified(*node, *js, js_peer, io, GetParam());
}

TEST_P(Interop, OneMebibyteRequestBothWays) {
  we_dial_js();
  auto r = js->call({{"cmd", "rr"}, {"peer", node->swarm.local_peer_id().to_base58()}, {"protocol", kRr},
                     {"size", 1 << 20}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->at("ok").as_bool()) << json::serialize(*r);

  // A false result means the exchange failed; an empty one means it did not end within 60 s.
  auto ours = run([&]() -> asio::awaitable<bool> {
    std::vector<std::string> protocols{kRr};
    auto s = co_await node->swarm.open_stream(js_peer, protocols);
    if (!s.ok()) co_return false;
    const Bytes payload = test_block(3, 1 << 20);
    if (!(co_await s->stream->write_all(payload)).ok()) co_return false;
    (void)co_await s->stream->close_write();
    auto back = co_await read_to_end(*s->stream, 4 << 20);
    // The reply is the 32-byte SHA-256 of the payload followed by the payload itself: 32 + 1048576
    // = 1048608 bytes. The size is checked first, because the comparisons below read that far into
    // back.
    if (!back.ok() || back->size() != 32 + payload.size()) co_return false;
    const auto d = sha256(payload);
    co_return std::equal(d.begin(), d.end(), back->begin()) &&
              std::equal(payload.begin(), payload.end(), back->begin() + 32);
  }());
  ASSERT_TRUE(ours.has_value());
  EXPECT_TRUE(*ours);
}

TEST_P(Interop, HundredConcurrentStreamsBothWays) {
  js_dials_us();
  // 100 streams of 100000 bytes make 10 MB in total, with 120 s allowed in place of the default 30
  // s.
  auto r = js->call({{"cmd", "sink"}, {"peer", node->swarm.local_peer_id().to_base58()}, {"protocol", kSink},
                     {"size", 100000}, {"streams", 100}}, std::chrono::seconds(120));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->at("ok").as_bool()) << json::serialize(*r);
  // closed_causes() is evaluated when the check fails, and helps to tell a lost connection from a
  // wrong answer.
  EXPECT_TRUE(send_to_js_sink(100000, 100)) << closed_causes();
}

TEST_P(Interop, LargeStreamBothWays) {
  we_dial_js();
  // Data channels carry 16 KiB messages through js's SCTP: 16 MiB is
  // enough to fill every window many times over without a long test.
  const std::size_t size = GetParam() == "webrtc" ? 16u << 20 : 256u << 20;
  EXPECT_TRUE(send_to_js_sink(size, 1)) << closed_causes();
  auto r = js->call({{"cmd", "sink"}, {"peer", node->swarm.local_peer_id().to_base58()}, {"protocol", kSink},
                     {"size", size}, {"streams", 1}}, std::chrono::seconds(240));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->at("ok").as_bool()) << json::serialize(*r);
  // js's ok is its own verdict; this count shows on our side that the bytes arrived.
  EXPECT_GE(node->protocols.sunk, size);
}

// Our typed request-response member with the node's CBOR codec against a
// js peer that speaks the same protocol id and framing (write, close, read
// to the end) with its own CBOR library.
TEST_P(Interop, CborRequestResponseBothWays) {
  we_dial_js();
  // Above 2^32, so a codec that kept 32 bits would fail, and below 2^53, so a js number still
  // holds it exactly.
  const u128 at = 1'765'800'000'123;
  const auto id = node->handshake.send_request(js_peer, wire::HandshakeMessage{"PING", at});
  // A failure also ends the wait, and the size check below then prints its error.
  ASSERT_TRUE(run_until(io, [&] {
    return !node->handshake_events<HandshakeEvents::InboundResponse>().empty() ||
           !node->handshake_events<HandshakeEvents::OutboundFailure>().empty();
  }));
  auto answers = node->handshake_events<HandshakeEvents::InboundResponse>();
  ASSERT_EQ(answers.size(), 1u) << node->handshake_events<HandshakeEvents::OutboundFailure>()[0].error;
  EXPECT_EQ(answers[0].request_id, id);
  EXPECT_EQ(answers[0].peer, js_peer);
  EXPECT_EQ(answers[0].response, (wire::HandshakeMessage{"PONG", at + 1}));
  // The PONG shows what js sent; this event shows what it decoded from our request.
  auto seen = js->wait_event([](const json::object& e) { return e.at("event").as_string() == "cbor_request"; });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->at("kind").as_string(), "PING");
  EXPECT_EQ(seen->at("sent_at_ms").as_int64(), 1'765'800'000'123);

  // js asks; our member decodes the request and answers through its channel.
  auto r = js->call({{"cmd", "cbor_rr"}, {"peer", node->swarm.local_peer_id().to_base58()},
                     {"protocol", kHandshake}, {"kind", "PING"}, {"sent_at_ms", 42}});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->at("ok").as_bool()) << json::serialize(*r);
  EXPECT_EQ(r->at("kind").as_string(), "PONG");
  // 42 + 1, added by drain(), which the fixture's coroutine calls while js->call() waits.
  EXPECT_EQ(r->at("sent_at_ms").as_int64(), 43);
  auto asked = node->handshake_events<HandshakeEvents::InboundRequest>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].peer, js_peer);
  EXPECT_EQ(asked[0].request, (wire::HandshakeMessage{"PING", 42}));
  // js can hold the whole answer before our member reports it as sent, so the event is awaited.
  ASSERT_TRUE(run_until(io, [&] { return !node->handshake_events<HandshakeEvents::ResponseSent>().empty(); }));

  // A request that is not a handshake message fails at our side and gets
  // no answer at js's.
  r = js->call({{"cmd", "cbor_rr"}, {"peer", node->swarm.local_peer_id().to_base58()},
                {"protocol", kHandshake}, {"raw", "not a map"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->at("ok").as_bool()) << json::serialize(*r);
  ASSERT_TRUE(run_until(io, [&] { return !node->handshake_events<HandshakeEvents::InboundFailure>().empty(); }));
  // The list holds the whole test's events, so the count of 1 is the earlier PING: the bad request
  // was not passed on as a request.
  EXPECT_EQ(node->handshake_events<HandshakeEvents::InboundRequest>().size(), 1u);
}

// js announces a protocol it starts serving after identification; its
// identify push must reach our identify member, which takes it in.
TEST_P(Interop, IdentifyPushFromJsIsTakenIn) {
  we_dial_js();
  // Registering the protocol earlier could make it part of the first exchange, and the test would
  // then show nothing about a push.
  auto identified = js->wait_event([&](const json::object& e) {
    return e.at("event").as_string() == "identify" &&
           e.at("peer").as_string() == node->swarm.local_peer_id().to_base58();
  });
  ASSERT_TRUE(identified.has_value());
  const std::string late = "/kovra-test/late/1.0.0";
  auto r = js->call({{"cmd", "handle"}, {"protocol", late}});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->at("ok").as_bool()) << json::serialize(*r);
  std::optional<identify::events::Pushed> pushed;
  std::string errors;
  ASSERT_TRUE(run_until(io, [&] {
    node->drain();
    // Rebuilt on each pass because the whole list is scanned again; otherwise each error would be
    // repeated.
    errors.clear();
    for (auto& e : node->identified) {
      if (auto* p = std::get_if<identify::events::Pushed>(&e)) pushed = *p;
      if (auto* err = std::get_if<identify::events::Error>(&e)) errors += err->error + "\n";
    }
    return pushed.has_value();
  })) << errors;
  EXPECT_EQ(errors, "");
  EXPECT_EQ(pushed->peer, js_peer);
  EXPECT_NE(std::find(pushed->info.protocols.begin(), pushed->info.protocols.end(), late),
            pushed->info.protocols.end());
  // The push has to carry the full state and not just the change, so the earlier protocols and the
  // listen addresses are expected too.
  EXPECT_NE(std::find(pushed->info.protocols.begin(), pushed->info.protocols.end(), "/ipfs/ping/1.0.0"),
            pushed->info.protocols.end());
  EXPECT_FALSE(pushed->info.listen_addrs.empty());
}

TEST_P(Interop, PeerThatHangsUpMidStreamLeavesUsHealthy) {
  js_dials_us();
  auto r = js->call({{"cmd", "abort_midstream"}, {"peer", node->swarm.local_peer_id().to_base58()},
                     {"protocol", kSink}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->at("ok").as_bool()) << json::serialize(*r);
  // Our side may notice the close after js has answered, so it is awaited before the connection
  // state is checked.
  ASSERT_TRUE(run_until(io, [&] { return !node->of_kind<swarm_event::ConnectionClosed>().empty(); }));
  EXPECT_FALSE(node->swarm.is_connected(js_peer));
  // The node still accepts the peer and answers it.
  r = js->call({{"cmd", "ping"}, {"peer", node->swarm.local_peer_id().to_base58()}});
  ASSERT_TRUE(r.has_value());
  // A fresh dial is needed after the hang-up; js re-dials on ping by itself.
  EXPECT_TRUE(r->at("ok").as_bool()) << json::serialize(*r);
  // A second protocol shows that more than ping works again after the abort.
  r = js->call({{"cmd", "rr"}, {"peer", node->swarm.local_peer_id().to_base58()}, {"protocol", kRr},
                {"size", 1000}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->at("ok").as_bool()) << json::serialize(*r);
}

// The generator turns the transport into the test name's suffix. gtest wants these suffixes unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Transports, Interop, ::testing::Values("tcp", "ws", "quic", "webrtc"),
                         [](const auto& info) { return info.param; });

// Our WebRTC-direct listener, with the swarm's bounds, under a peer that
// opens and refreshes more ICE sessions from one address than the whole
// table holds.
class WebrtcFlood : public Interop {};

// One loopback address fills its share of pending handshakes and keeps refreshing them; js then
// has to get in from another address.
TEST_P(WebrtcFlood, JsDialsInWhileOneAddressRefreshesMoreSessionsThanTheTable) {
  const Multiaddr addr = listen_here();
  auto target = webrtc_direct::webrtc_target(addr);
  ASSERT_TRUE(target.ok());
  p2p::testing::StunFlood flood(io, "127.0.0.2", 136);
  flood.keep_refreshing(target->endpoint, std::chrono::milliseconds(1000));
  // The result is ignored, because the exact check below fails if fewer than 8 answers came.
  run_until(io, [&] { return flood.answered() >= 8; });
  io.run_for(std::chrono::milliseconds(300));  // any answer beyond would have come by now
  EXPECT_EQ(flood.answered(), 8u) << "one address holds its share of pending handshakes, no more";

  // flood is still in scope and refreshing, so js dials in under load.
  auto r = js->call({{"cmd", "dial"}, {"addr", addr.to_string()}});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->at("ok").as_bool()) << json::serialize(*r);
  ASSERT_TRUE(run_until(io, [&] { return node->swarm.is_connected(js_peer); }));
  r = js->call({{"cmd", "ping"}, {"peer", node->swarm.local_peer_id().to_base58()}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->at("ok").as_bool()) << json::serialize(*r);
}

INSTANTIATE_TEST_SUITE_P(Webrtc, WebrtcFlood, ::testing::Values("webrtc"),
                         [](const auto& info) { return info.param; });

// Our QUIC listener asking every client to prove its address with a Retry
// first, as it does while many handshakes are pending.
class InteropRetry : public Interop {
 protected:
  SwarmConfig swarm_config() const override {
    SwarmConfig config;
    // The setting is the number of pending handshakes from which a Retry is asked for; at 0 even a
    // lone first client gets one.
    config.quic.retry_from = 0;
    return config;
  }
};

// js has to come back with the Retry's token before its handshake goes on, so a working ping shows
// that it passed this step.
TEST_P(InteropRetry, JsDialsThroughARetryAndPings) {
  js_dials_us();
  auto r = js->call({{"cmd", "ping"}, {"peer", node->swarm.local_peer_id().to_base58()}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->at("ok").as_bool()) << json::serialize(*r);
}

// The setting belongs to config.quic, so the other transports would just repeat the plain tests.
INSTANTIATE_TEST_SUITE_P(Transports, InteropRetry, ::testing::Values("quic"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kovra::interop
