/*
 * Tests the relay client from address parsing and message reading up to whole circuits between
 * swarms on the loopback interface. The fixture runs a relay server on one io_context, and the
 * nodes of a test share that context, so progress is made only while run_until or run_client
 * drives it. Nodes copy swarm and client events into vectors when drained, and the tests wait on
 * conditions over those vectors. A target must reserve a slot at the relay before a circuit to it
 * can succeed. Stop requests the relay would not send are written by hand from a bare swarm.
 */
#include "p2p/relay/relay_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/relay/circuit.pb.h"
#include "p2p/relay/circuit_address.h"
#include "p2p/relay/framing.h"
#include "p2p/relay/relay_server.h"
#include "p2p/relay/relay_test_support.h"
#include "p2p/swarm/upgrade.h"

namespace kovra::p2p::relay {
namespace relay_client_test {

constexpr std::string_view kEcho = "/kovra-test/echo/1.0.0";

using test_support::run_until;

// Runs one coroutine to its end on io (its value need not be default
// constructible).
template <typename T>
std::optional<T> run_client(asio::io_context& io, asio::awaitable<T> task) {
  // Stays empty until the coroutine returns, which makes it both the result and the sign of
  // completion that run_until waits for.
  std::optional<T> out;
  asio::co_spawn(
      io,
      [&out, t = std::move(task)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(t)); },
      [](std::exception_ptr e) {
        // Thrown again from the completion handler, an exception leaves through the io_context's
        // run call and fails the test with its own message instead of a timeout.
        if (e) std::rethrow_exception(e);
      });
  EXPECT_TRUE(run_until(io, [&] { return out.has_value(); }));
  return out;
}

// Meant for text known to parse: the result is dereferenced without a check.
Multiaddr addr(std::string_view text) { return *Multiaddr::parse(text); }

// Echoes every stream of kEcho back to its sender.
class Echo : public Behaviour {
 public:
  explicit Echo(Swarm& swarm) : swarm_(swarm) {}
  std::vector<std::string> inbound_protocols() const override { return {std::string(kEcho)}; }
  void on_inbound_stream(const ConnectionInfo&, const std::string&, std::shared_ptr<AsyncStream> s) override {
    asio::co_spawn(swarm_.executor(), test_support::echo_back(std::move(s)), asio::detached);
  }

 private:
  Swarm& swarm_;
};

// A swarm with the relay client pair and the echo protocol; it records
// its swarm events.
struct Node {
  // Without the client, pair.behaviour is destroyed at the end of this constructor. That clears
  // the link, and the transport already given to the swarm becomes inert.
  explicit Node(asio::io_context& io, bool with_client = true)
      : swarm(io.get_executor(), Ed25519Keypair::generate()), echo(swarm) {
    auto pair = make_relay_client(swarm);
    swarm.add_transport(std::move(pair.transport));
    if (with_client) {
      client = std::move(pair.behaviour);
      swarm.add_behaviour(*client);
    }
    swarm.add_behaviour(echo);
  }
  // Moves pending events into the vectors below, which change nowhere else but in a test's own
  // clear. A condition has to drain before it looks at them; event types not named here are
  // dropped.
  void drain() {
    while (auto e = swarm.poll_event()) {
      if (auto* c = std::get_if<swarm_event::ConnectionEstablished>(&*e)) established.push_back(*c);
      if (auto* c = std::get_if<swarm_event::ConnectionClosed>(&*e)) closed.push_back(*c);
      if (auto* c = std::get_if<swarm_event::OutgoingConnectionError>(&*e)) dial_errors.push_back(*c);
      if (auto* c = std::get_if<swarm_event::IncomingConnectionError>(&*e)) incoming_errors.push_back(*c);
    }
    if (client) {
      while (auto e = client->poll()) client_events.push_back(std::move(*e));
    }
  }
  // Searches the history and returns the first match, even when that connection has closed since.
  // A test that waits for a second circuit to the same peer has to watch established grow instead.
  std::optional<swarm_event::ConnectionEstablished> relayed_to(const PeerId& peer) {
    drain();
    for (auto& c : established) {
      if (c.peer == peer && c.endpoint.is_relayed()) return c;
    }
    return std::nullopt;
  }
  // Counts connections open now, direct and relayed alike, each comparison adding 0 or 1.
  std::size_t connections_to(const PeerId& peer) const {
    std::size_t n = 0;
    for (const auto& c : swarm.connections()) n += c.peer == peer;
    return n;
  }
  // Copies the matching client events seen since the node was made; nothing is consumed, so counts
  // add up over a test.
  template <typename E>
  std::vector<E> of() {
    drain();
    std::vector<E> out;
    for (auto& e : client_events) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }

  // Declared first and so destroyed last: echo and client both keep a reference to it.
  Swarm swarm;
  Echo echo;
  std::unique_ptr<RelayClient> client;
  std::vector<swarm_event::ConnectionEstablished> established;
  std::vector<swarm_event::ConnectionClosed> closed;
  std::vector<swarm_event::OutgoingConnectionError> dial_errors;
  std::vector<swarm_event::IncomingConnectionError> incoming_errors;
  std::vector<ClientEvent> client_events;
};

struct RelayClientTest : ::testing::Test {
  // The order matters: relay runs on io and server refers to relay, so each is destroyed before
  // what it uses.
  asio::io_context io;
  Swarm relay{io.get_executor(), Ed25519Keypair::generate()};
  RelayServer server{relay};

  void SetUp() override {
    relay.add_behaviour(server);
    // Port 0 lets the system pick a free port; relay_addr reads the real one back, so it works
    // only after this call.
    ASSERT_TRUE(relay.listen(addr("/ip4/127.0.0.1/tcp/0")).ok());
  }
  void TearDown() override {
    while (relay.poll_event()) {
    }
  }
  Multiaddr relay_addr() const { return relay.listen_addresses().at(0).with_peer_id(relay.local_peer_id()); }
  Multiaddr circuit_to(const Node& target) const {
    return addr(relay_addr().to_string() + "/p2p-circuit/p2p/" + target.swarm.local_peer_id().to_base58());
  }

  // Connects node to the relay and reserves a slot there by hand: our
  // client never asks for one, but a relay only brings circuits to peers
  // that hold one.
  void reserve(Node& node) {
    // The coroutine reads its captures through the lambda object, a temporary that lives until
    // run_client has returned.
    auto ok = run_client(io, [&]() -> asio::awaitable<bool> {
      auto conn = co_await node.swarm.connect(relay_addr());
      if (!conn.ok()) co_return false;
      std::vector<std::string> protocols{std::string(kHopProtocol)};
      auto opened = co_await node.swarm.open_stream(*conn, std::move(protocols));
      if (!opened.ok()) co_return false;
      pb::HopMessage req;
      req.set_type(pb::HopMessage::RESERVE);
      (void)co_await write_message(*opened->stream, req);
      auto resp = co_await read_message<pb::HopMessage>(*opened->stream);
      (void)co_await opened->stream->close_write();
      co_return resp && resp->status() == pb::OK;
    }());
    // A fatal failure here ends reserve but not the test that called it, which goes on and fails
    // at its own next check.
    ASSERT_TRUE(ok.has_value() && *ok);
  }

  // Sends bytes on the echo protocol over connection and reads until the
  // far end closes: what came back, or the error that ended it.
  Result<std::size_t> echo(Swarm& from, ConnectionId connection, std::size_t bytes) {
    auto out = run_client(io, [&]() -> asio::awaitable<Result<std::size_t>> {
      std::vector<std::string> protocols{std::string(kEcho)};
      auto opened = co_await from.open_stream(connection, std::move(protocols));
      if (!opened.ok()) co_return opened.error();
      auto s = opened->stream;
      // Takes the stream and the result slot as parameters, which are copied into the coroutine's
      // frame. It can thus go on after the writing coroutine has returned early on a failed write.
      auto reader = [](std::shared_ptr<AsyncStream> s, std::shared_ptr<Result<std::size_t>> got)
          -> asio::awaitable<void> {
        // The cap is 4194304 bytes, well above the 200000 of the largest echo here, so it does not
        // cut a result short.
        auto all = co_await read_to_end(*s, 1 << 22);
        *got = all.ok() ? Result<std::size_t>(all->size()) : Result<std::size_t>(all.error());
      };
      // The text "pending" marks a result not yet written; the wait below ends on a size or on an
      // error with other text.
      auto got = std::make_shared<Result<std::size_t>>(Error("pending"));
      // Reading runs beside the writing: the echo comes back while we still send, and with nobody
      // reading it a full receive window could stall both directions.
      asio::co_spawn(from.executor(), reader(s, got), asio::detached);
      Bytes payload(bytes, 0x5a);
      // Sends in pieces of at most 16384 bytes: 20000 goes out as 16384 and 3616, 200000 as twelve
      // full pieces and one of 3392.
      for (std::size_t sent = 0; sent < bytes; sent += 16384) {
        const std::size_t n = std::min<std::size_t>(16384, bytes - sent);
        auto st = co_await s->write_all(ByteView(payload.data() + sent, n));
        if (!st.ok()) co_return st.error();
      }
      (void)co_await s->close_write();
      // With our side closed the echo can end its own, which lets the reader finish; until then
      // this looks every 5 ms.
      asio::steady_timer t(from.executor());
      while (!got->ok() && got->error().message() == "pending") {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return *got;
    }());
    if (!out) return Error("timed out");
    return *out;
  }
};

TEST(CircuitAddress, TakesApartRelayedAddressesAndRefusesOthers) {
  const std::string relay = "12D3KooWLRPJAA5o6Z6hEFdPz4r8xkVDgS4oT5bEeAmoXQpYdk4U";
  const std::string target = "12D3KooWJWoaqZhDaoEFshF7Rh1bpY9ohihFhzcW6d69Lr2NASuq";
  const std::string circuit = "/ip4/10.0.0.1/tcp/4001/p2p/" + relay + "/p2p-circuit";

  auto full = parse_circuit_address(addr(circuit + "/p2p/" + target));
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->relay.to_string(), "/ip4/10.0.0.1/tcp/4001/p2p/" + relay);
  EXPECT_EQ(full->relay_peer.to_base58(), relay);
  ASSERT_TRUE(full->target.has_value());
  EXPECT_EQ(full->target->to_base58(), target);

  // An address that stops at p2p-circuit parses, with no target. Dialing it is another matter:
  // open_circuit wants one.
  auto open = parse_circuit_address(addr(circuit));
  ASSERT_TRUE(open.ok());
  EXPECT_FALSE(open->target.has_value());
  EXPECT_TRUE(parse_circuit_address(addr("/p2p/" + relay + "/p2p-circuit/p2p/" + target)).ok());

  const std::vector<std::string> refused = {
      "/ip4/10.0.0.1/tcp/4001/p2p/" + target,                                   // no circuit
      "/ip4/10.0.0.1/tcp/4001/p2p-circuit/p2p/" + target,                       // no relay id
      circuit + "/p2p/" + target + "/p2p-circuit/p2p/" + relay,                 // two hops
      circuit + "/ip4/10.0.0.2/tcp/1/p2p/" + target,                             // junk after
      "/p2p-circuit/p2p/" + target,                                             // nothing before
  };
  // The second check shows that is_circuit_address asks for less than the parser: the four
  // malformed circuits still count as circuit addresses, and the first entry passes because its
  // text has no p2p-circuit.
  for (const auto& text : refused) {
    EXPECT_FALSE(parse_circuit_address(addr(text)).ok()) << text;
    EXPECT_TRUE(is_circuit_address(addr(text)) || text.find("p2p-circuit") == std::string::npos) << text;
  }
}

TEST(CircuitHandshake, ReadsTheRelaysAnswerAndStopRequests) {
  pb::HopMessage ok;
  ok.set_type(pb::HopMessage::STATUS);
  ok.set_status(pb::OK);
  ok.mutable_limit()->set_duration(120);
  ok.mutable_limit()->set_data(131072);
  auto granted = read_connect_answer(ok);
  ASSERT_TRUE(granted.ok());
  EXPECT_EQ(*granted, (CircuitLimit{std::chrono::seconds(120), 131072}));
  ok.mutable_limit()->set_duration(0);  // 0 means unlimited on the wire
  EXPECT_EQ(read_connect_answer(ok)->duration, std::nullopt);

  // The error is a fragment to look for in the message, not the whole text.
  struct Case {
    std::optional<pb::HopMessage> answer;
    std::string error;
  };
  auto status = [](pb::Status s) {
    pb::HopMessage m;
    m.set_type(pb::HopMessage::STATUS);
    m.set_status(s);
    return m;
  };
  // It has no status either, but the type is tested first, so the error speaks of the type.
  pb::HopMessage wrong_type;
  wrong_type.set_type(pb::HopMessage::CONNECT);
  // The setter takes a pb::Status, so a number the enum lacks has to come in as wire bytes.
  pb::HopMessage unknown_status;
  unknown_status.ParseFromString(std::string("\x08\x02\x28\xe7\x07", 5));  // STATUS, status 999
  const std::vector<Case> cases = {
      {status(pb::NO_RESERVATION), "relay refused the circuit: NO_RESERVATION"},
      {status(pb::RESOURCE_LIMIT_EXCEEDED), "relay refused the circuit: RESOURCE_LIMIT_EXCEEDED"},
      {status(pb::PERMISSION_DENIED), "relay refused the circuit: PERMISSION_DENIED"},
      {status(pb::CONNECTION_FAILED), "relay refused the circuit: CONNECTION_FAILED"},
      {wrong_type, "something other than a status"},
      {unknown_status, "without a known status"},
      {std::nullopt, "no readable answer"},
  };
  for (const auto& c : cases) {
    auto r = read_connect_answer(c.answer);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }

  const PeerId src = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  pb::StopMessage connect;
  connect.set_type(pb::StopMessage::CONNECT);
  connect.mutable_peer()->set_id(std::string(src.bytes().begin(), src.bytes().end()));
  auto request = read_stop_request(connect);
  ASSERT_TRUE(std::holds_alternative<StopRequest>(request));
  EXPECT_EQ(std::get<StopRequest>(request).src, src);

  pb::StopMessage no_peer;
  no_peer.set_type(pb::StopMessage::CONNECT);
  pb::StopMessage bad_id = connect;
  bad_id.mutable_peer()->set_id("not a multihash");
  // It lacks a peer just like no_peer, yet the answer differs because read_stop_request looks at
  // the type before the peer.
  pb::StopMessage status_msg;
  status_msg.set_type(pb::StopMessage::STATUS);
  const std::vector<std::pair<std::optional<pb::StopMessage>, Status>> refusals = {
      {std::nullopt, Status::kMalformedMessage},
      {no_peer, Status::kMalformedMessage},
      {bad_id, Status::kMalformedMessage},
      {status_msg, Status::kUnexpectedMessage},
  };
  // The source id is compared above for the good request; here the variant must hold the status
  // alternative, and the exact one.
  for (const auto& [msg, want] : refusals) {
    auto r = read_stop_request(msg);
    ASSERT_TRUE(std::holds_alternative<Status>(r));
    EXPECT_EQ(std::get<Status>(r), want) << status_name(want);
  }
}

TEST_F(RelayClientTest, DialsThroughTheRelayAndCarriesStreamsBothWays) {
  Node target(io), dialer(io);
  reserve(target);
  // The dialer already knows the relay: the circuit reuses that connection.
  ASSERT_TRUE(run_client(io, dialer.swarm.connect(relay_addr()))->ok());

  ASSERT_TRUE(dialer.swarm.can_dial(circuit_to(target)));
  ASSERT_TRUE(dialer.swarm.dial(circuit_to(target)).ok());
  const PeerId& tid = target.swarm.local_peer_id();
  const PeerId& did = dialer.swarm.local_peer_id();
  // Both ends are awaited because each finishes its upgrade on its own; the first dial error, if
  // there is one, is printed on failure.
  ASSERT_TRUE(run_until(io, [&] { return dialer.relayed_to(tid) && target.relayed_to(did); }))
      << (dialer.dial_errors.empty() ? "" : dialer.dial_errors[0].error);
  // Still one direct connection to the relay: the circuit went over the open one instead of
  // dialing anew.
  EXPECT_EQ(dialer.connections_to(relay.local_peer_id()), 1u);

  const auto out = *dialer.relayed_to(tid);
  EXPECT_TRUE(out.endpoint.dialer);
  // The dialer's address stops at p2p-circuit, without the target's id. This is why
  // on_connection_established takes the target from the connection's peer.
  EXPECT_EQ(out.endpoint.address.to_string(), relay_addr().to_string() + "/p2p-circuit");
  const auto in = *target.relayed_to(did);
  EXPECT_FALSE(in.endpoint.dialer);
  // The id at the end is the one serve_stop added from the stop request, and Noise has confirmed
  // it by now.
  EXPECT_EQ(in.endpoint.send_back_addr.peer_id(), did);

  auto opened = dialer.of<client_events::OutboundCircuitEstablished>();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].relay_peer_id, relay.local_peer_id());
  // The limit the relay sent in its answer, 120 seconds and 131072 bytes; the target is told the
  // same byte count in its stop request.
  EXPECT_EQ(opened[0].limit, (CircuitLimit{std::chrono::seconds(120), 131072}));
  auto accepted = target.of<client_events::InboundCircuitEstablished>();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].src_peer_id, did);
  EXPECT_EQ(accepted[0].limit.bytes, std::optional<std::uint64_t>(131072));

  // Streams run over the relayed connection in either direction.
  auto there = echo(dialer.swarm, out.connection, 20000);
  ASSERT_TRUE(there.ok()) << there.error().message();
  EXPECT_EQ(*there, 20000u);
  // Both echoes together carry 23000 payload bytes out and as many back, 46000 in all, so the
  // circuit stays below its 131072 bytes.
  auto back = echo(target.swarm, in.connection, 3000);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, 3000u);

  // Past the relay's byte allowance the circuit is cut: both ends see the
  // relayed connection close, their relay connections stay, and a new
  // circuit can be made at once.
  auto flood = echo(dialer.swarm, out.connection, 200000);
  // 200000 bytes cannot pass an allowance of 131072. Whether the echo ends in an error or in a
  // short count is left open.
  EXPECT_FALSE(flood.ok() && *flood == 200000u);
  // Looks for the connection's id rather than the peer, since a peer can have a relay connection
  // and several circuits over time.
  auto gone = [](Node& n, ConnectionId id) {
    n.drain();
    return std::any_of(n.closed.begin(), n.closed.end(), [&](const auto& c) { return c.connection == id; });
  };
  ASSERT_TRUE(run_until(io, [&] { return gone(dialer, out.connection) && gone(target, in.connection); }));
  EXPECT_EQ(dialer.connections_to(relay.local_peer_id()), 1u);
  EXPECT_EQ(target.connections_to(relay.local_peer_id()), 1u);
  // The old circuit stays in established, so the new one shows as growth. already_there lets this
  // dial through: its entry was erased when the first circuit came up, and the closed connection
  // is no longer listed.
  const std::size_t before = dialer.established.size();
  ASSERT_TRUE(dialer.swarm.dial(circuit_to(target)).ok());
  ASSERT_TRUE(run_until(io, [&] {
    dialer.drain();
    return dialer.established.size() > before;
  }));
  EXPECT_TRUE(dialer.established.back().endpoint.is_relayed());
}

TEST_F(RelayClientTest, RefusalsEndInADialErrorAndLeaveNothingOpen) {
  Node target(io), dialer(io), plain(io);
  ASSERT_TRUE(plain.swarm.listen(addr("/ip4/127.0.0.1/tcp/0")).ok());
  // The plain node listens and can be reached, but has no relay server, so the connection succeeds
  // and opening the hop stream is what fails.
  const Multiaddr plain_addr = plain.swarm.listen_addresses().at(0).with_peer_id(plain.swarm.local_peer_id());

  struct Case {
    Multiaddr address;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The target holds no reservation.
      {circuit_to(target), "relay refused the circuit: NO_RESERVATION"},
      // A peer that is no relay.
      {addr(plain_addr.to_string() + "/p2p-circuit/p2p/" + target.swarm.local_peer_id().to_base58()),
       "offers no circuit"},
      // Ourselves as the target.
      {circuit_to(dialer), "cannot dial ourselves"},
  };
  for (const auto& c : cases) {
    // Cleared so that dial_errors[0] below belongs to this case and not to the one before.
    dialer.dial_errors.clear();
    // Starting the dial succeeds in each case, as can_dial sees a well-formed circuit; the refusal
    // comes later as an event.
    ASSERT_TRUE(dialer.swarm.dial(c.address).ok()) << c.address.to_string();
    ASSERT_TRUE(run_until(io, [&] {
      dialer.drain();
      return !dialer.dial_errors.empty();
    })) << c.address.to_string();
    EXPECT_NE(dialer.dial_errors[0].error.find(c.error), std::string::npos) << dialer.dial_errors[0].error;
  }
  // The event is pushed after the relay has agreed, which happened in none of the cases.
  EXPECT_TRUE(dialer.of<client_events::OutboundCircuitEstablished>().empty());
  // The refused hop streams are gone: the idle relay connection closes on
  // its own instead of being held open by a half-open stream.
  EXPECT_EQ(server.state().circuit_count(), 0u);
  ASSERT_TRUE(run_until(io, [&] {
    dialer.drain();
    return dialer.connections_to(relay.local_peer_id()) == 0;
  }, std::chrono::seconds(40)));
}

TEST_F(RelayClientTest, OpensOneCircuitToAPeerThroughOneRelay) {
  Node target(io), dialer(io);
  reserve(target);
  // Two dials at once, as a start-up that finds the peer in two lists makes.
  ASSERT_TRUE(dialer.swarm.dial(circuit_to(target)).ok());
  // This dial also starts well. It is open_circuit that finds the first one's entry in opening_
  // and turns it down.
  ASSERT_TRUE(dialer.swarm.dial(circuit_to(target)).ok());
  const PeerId& tid = target.swarm.local_peer_id();
  // relayed_to drains the node, so the look at dial_errors after it sees fresh events.
  ASSERT_TRUE(run_until(io, [&] { return dialer.relayed_to(tid) && !dialer.dial_errors.empty(); }));
  EXPECT_NE(dialer.dial_errors[0].error.find("is being opened"), std::string::npos) << dialer.dial_errors[0].error;
  // Once it is up, another dial is refused as well: the relay would spend
  // a second circuit slot on the same pair.
  ASSERT_TRUE(dialer.swarm.dial(circuit_to(target)).ok());
  ASSERT_TRUE(run_until(io, [&] {
    dialer.drain();
    // One error from the second dial and one from the third; the vector is not cleared in between.
    return dialer.dial_errors.size() == 2;
  }));
  EXPECT_NE(dialer.dial_errors[1].error.find("already connected"), std::string::npos) << dialer.dial_errors[1].error;
  EXPECT_EQ(dialer.connections_to(tid), 1u);
  // Counted at the relay itself, which shows that the refused dials never cost it a slot.
  EXPECT_EQ(server.state().circuit_count(), 1u);
}

TEST_F(RelayClientTest, WithoutItsMemberTheTransportDialsNothing) {
  Node target(io), inert(io, /*with_client=*/false);
  reserve(target);
  // The target holds a reservation and the address is well formed, so the missing member is the
  // one reason left to refuse.
  EXPECT_FALSE(inert.swarm.can_dial(circuit_to(target)));
  // Unlike the refusals in the other tests this one comes back from dial itself, because no
  // transport claims the address.
  auto refused = inert.swarm.dial(circuit_to(target));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("no transport"), std::string::npos) << refused.error().message();
  // Nor does it take circuits a relay brings: the stop protocol is not offered.
  EXPECT_TRUE(inert.swarm.supported_protocols() == std::vector<std::string>{std::string(kEcho)});
}

TEST_F(RelayClientTest, AnswersMalformedStopRequestsWithTheirStatus) {
  // The "relay" here is a bare swarm that speaks stop by hand.
  Node target(io);
  Swarm fake(io.get_executor(), Ed25519Keypair::generate());
  ASSERT_TRUE(target.swarm.listen(addr("/ip4/127.0.0.1/tcp/0")).ok());
  auto conn = run_client(io, fake.connect(target.swarm.listen_addresses().at(0).with_peer_id(target.swarm.local_peer_id())));
  ASSERT_TRUE(conn && conn->ok());

  // The result is an optional in an optional: the outer is empty when the coroutine did not
  // finish, the inner when the stream did not open or no readable answer came. The check below
  // needs both.
  auto stop = [&](pb::StopMessage req) {
    return run_client(io, [&]() -> asio::awaitable<std::optional<pb::StopMessage>> {
      std::vector<std::string> protocols{std::string(kStopProtocol)};
      auto opened = co_await fake.open_stream(**conn, std::move(protocols));
      if (!opened.ok()) co_return std::nullopt;
      (void)co_await write_message(*opened->stream, req);
      co_return co_await read_message<pb::StopMessage>(*opened->stream);
    }());
  };
  pb::StopMessage status_msg;
  status_msg.set_type(pb::StopMessage::STATUS);
  pb::StopMessage no_peer;
  no_peer.set_type(pb::StopMessage::CONNECT);
  // Reading this request succeeds; serve_stop turns it down afterwards because the source equals
  // the peer of the connection it came over.
  pb::StopMessage from_self;  // names the relay itself as the source
  from_self.set_type(pb::StopMessage::CONNECT);
  const Bytes& fake_id = fake.local_peer_id().bytes();
  from_self.mutable_peer()->set_id(std::string(fake_id.begin(), fake_id.end()));
  const std::vector<std::pair<pb::StopMessage, pb::Status>> cases = {
      {status_msg, pb::UNEXPECTED_MESSAGE}, {no_peer, pb::MALFORMED_MESSAGE}, {from_self, pb::MALFORMED_MESSAGE}};
  for (const auto& [req, want] : cases) {
    auto answer = stop(req);
    ASSERT_TRUE(answer && *answer) << pb::Status_Name(want);
    EXPECT_EQ((*answer)->type(), pb::StopMessage::STATUS);
    EXPECT_EQ((*answer)->status(), want);
  }
  // One denial for each request, whether read_stop_request refused it or the source check in
  // serve_stop did.
  EXPECT_EQ(target.of<client_events::InboundCircuitDenied>().size(), 3u);

  // A CONNECT naming a source the far end cannot prove is accepted on the
  // stop stream but its connection fails the Noise check.
  const PeerId liar = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  // Well formed and naming neither the target nor the fake, so it passes the checks made before
  // the handshake.
  pb::StopMessage lie;
  lie.set_type(pb::StopMessage::CONNECT);
  lie.mutable_peer()->set_id(std::string(liar.bytes().begin(), liar.bytes().end()));
  auto ok = run_client(io, [&]() -> asio::awaitable<bool> {
    std::vector<std::string> protocols{std::string(kStopProtocol)};
    auto opened = co_await fake.open_stream(**conn, std::move(protocols));
    if (!opened.ok()) co_return false;
    (void)co_await write_message(*opened->stream, lie);
    auto answer = co_await read_message<pb::StopMessage>(*opened->stream);
    // The target answers OK before it starts the upgrade, so the lie has to get past this point
    // for the test to mean anything.
    if (!answer || answer->status() != pb::OK) co_return false;
    // The fake's own Noise identity is not liar's.
    auto up = co_await upgrade(fake.executor(), circuit_stream(opened->stream), true, fake.identity(), std::nullopt,
                               yamux::Config{});
    // The outcome of our own upgrade is not looked at; the verdict is read from the target's
    // events below.
    co_return true;
  }());
  ASSERT_TRUE(ok && *ok);
  // The target passed liar's id to accept_upgraded as the peer to expect, and the mismatch
  // surfaces as an incoming connection error.
  ASSERT_TRUE(run_until(io, [&] {
    target.drain();
    return !target.incoming_errors.empty();
  }));
  // No connection was ever reported under the claimed id, which the recorded history would still
  // show had it closed since.
  EXPECT_FALSE(target.relayed_to(liar).has_value());
}

}  // namespace relay_client_test
}  // namespace kovra::p2p::relay
