/*
 * Tests the relay server over real loopback connections, with the relay and its clients all driven
 * by one io_context on the test's own thread. The fixture helpers build on each other: connect
 * dials and waits for the connection, hop sends one request on it and reads the answer, and
 * reserve and connect_to fill in that request. Nothing advances unless the loop is run, so the
 * tests wait through run or run_until. The relay's idle timeout is short, so a connection without
 * a reservation has to be used soon after it is made.
 */
#include "p2p/relay/relay_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/relay/circuit.pb.h"
#include "p2p/relay/framing.h"
#include "p2p/relay/relay_test_support.h"
#include "p2p/relay/voucher.h"

namespace kovra::p2p::relay {
namespace relay_server_test {

using test_support::run_until;

// Runs one coroutine to its end on io.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  // The handler writes to out by reference, which works because run does not return before the
  // task has finished. A rethrown exception leaves through the io loop and so reaches the test.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  EXPECT_TRUE(run_until(io, [&] { return out.has_value(); }));
  return std::move(*out);
}

// The target's end of circuits: accepts every stop CONNECT and echoes
// what arrives until the other side closes.
class EchoTarget : public Behaviour {
 public:
  explicit EchoTarget(Swarm& swarm) : swarm_(swarm) {}
  std::vector<std::string> inbound_protocols() const override { return {std::string(kStopProtocol)}; }
  void on_inbound_stream(const ConnectionInfo&, const std::string&, std::shared_ptr<AsyncStream> s) override {
    asio::co_spawn(swarm_.executor(), answer(std::move(s)), asio::detached);
  }
  // Filled before the OK is sent, so once a circuit is accepted its request can already be
  // inspected here.
  std::vector<pb::StopMessage> requests;

 private:
  asio::awaitable<void> answer(std::shared_ptr<AsyncStream> s) {
    auto req = co_await read_message<pb::StopMessage>(*s);
    if (!req) co_return;
    requests.push_back(*req);
    pb::StopMessage ok;
    ok.set_type(pb::StopMessage::STATUS);
    ok.set_status(pb::OK);
    if (!(co_await write_message(*s, ok)).ok()) co_return;
    co_await test_support::echo_back(std::move(s));
  }
  Swarm& swarm_;
};

// One network node with a fresh key, so each Peer has a peer id of its own. The two containers
// only change when drain is called.
struct Peer {
  Peer(asio::io_context& io, SwarmConfig config = {}) : swarm(io.get_executor(), Ed25519Keypair::generate(), config) {}
  Swarm swarm;
  std::vector<ConnectionId> connections;
  std::set<ConnectionId> closed;
  // Appends connections in the order they came up; the fixture's connect relies on this to pick
  // out the new ones.
  void drain() {
    while (auto e = swarm.poll_event()) {
      if (auto* c = std::get_if<swarm_event::ConnectionEstablished>(&*e)) connections.push_back(c->connection);
      if (auto* c = std::get_if<swarm_event::ConnectionClosed>(&*e)) closed.insert(c->connection);
    }
  }
};

// Member order matters: server holds a reference to relay.swarm and relay runs on io, so they are
// built in this order and destroyed in reverse.
struct RelayServerTest : ::testing::Test {
  asio::io_context io;
  Peer relay{io, fast_idle()};
  RelayServer server{relay.swarm};
  std::vector<Event> events;

  static SwarmConfig fast_idle() {
    SwarmConfig c;
    // One second is long enough to send a request on a new connection, yet short enough for a test
    // to wait for idle connections to be closed.
    c.idle_timeout = std::chrono::milliseconds(1000);
    return c;
  }
  void SetUp() override {
    relay.swarm.add_behaviour(server);
    // Port 0 lets the system pick a free port; clients read the real one from listen_addresses.
    ASSERT_TRUE(relay.swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
  }
  // Returns every event of type E since the test began. Polled events are kept in the fixture, so
  // asking for one type does not lose the others and repeated calls give growing lists.
  template <typename E>
  std::vector<E> of() {
    while (auto e = server.poll()) events.push_back(std::move(*e));
    std::vector<E> out;
    for (auto& e : events) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
  // n new connections from peer to the relay.
  std::vector<ConnectionId> connect(Peer& peer, std::size_t n) {
    // Older connections of the same peer stay in the list, so only the entries past this mark
    // belong to the current call.
    const std::size_t before = peer.connections.size();
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(peer.swarm.dial(relay.swarm.listen_addresses().at(0)).ok());
    EXPECT_TRUE(run_until(io, [&] {
      peer.drain();
      return peer.connections.size() == before + n;
    }));
    return {peer.connections.begin() + static_cast<std::ptrdiff_t>(before), peer.connections.end()};
  }
  // One hop request on conn; the stream is returned open for CONNECT.
  std::pair<std::optional<pb::HopMessage>, std::shared_ptr<AsyncStream>> hop(Swarm& from, ConnectionId conn,
                                                                              pb::HopMessage req) {
    // The coroutine refers to the lambda's captures, and the lambda is a temporary. It lasts until
    // the full expression ends, and run blocks until then, so the references stay valid.
    return run(io, [&]() -> asio::awaitable<std::pair<std::optional<pb::HopMessage>, std::shared_ptr<AsyncStream>>> {
      std::vector<std::string> protocols{std::string(kHopProtocol)};
      auto opened = co_await from.open_stream(conn, std::move(protocols));
      // An empty response with a null stream means the hop stream could not be opened; an empty
      // response with a stream means no answer could be read.
      if (!opened.ok()) co_return std::pair{std::optional<pb::HopMessage>{}, std::shared_ptr<AsyncStream>{}};
      auto s = opened->stream;
      (void)co_await write_message(*s, req);
      auto resp = co_await read_message<pb::HopMessage>(*s);
      co_return std::pair{resp, s};
    }());
  }
  std::optional<pb::HopMessage> reserve(Swarm& from, ConnectionId conn) {
    pb::HopMessage req;
    req.set_type(pb::HopMessage::RESERVE);
    return hop(from, conn, req).first;
  }
  std::pair<std::optional<pb::HopMessage>, std::shared_ptr<AsyncStream>> connect_to(Swarm& from, ConnectionId conn,
                                                                                     const PeerId& dst) {
    pb::HopMessage req;
    req.set_type(pb::HopMessage::CONNECT);
    req.mutable_peer()->set_id(std::string(dst.bytes().begin(), dst.bytes().end()));
    return hop(from, conn, req);
  }
};

// Uses one client with six connections: four get a reservation, the fifth is refused and the sixth
// never asks. This checks both the limit per peer and that keep-alive follows the connection.
TEST_F(RelayServerTest, GrantsSignedReservationsUpToFourPerPeerAndKeepsTheirConnectionsOpen) {
  Peer client(io);
  // Each connection asks as soon as it is up: the relay closes one that
  // holds no reservation once it has been idle a moment.
  std::vector<ConnectionId> conns;
  const auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < 4; ++i) {
    conns.push_back(connect(client, 1).at(0));
    auto resp = reserve(client.swarm, conns[i]);
    ASSERT_TRUE(resp.has_value());
    ASSERT_EQ(resp->status(), pb::OK) << i;
    const auto& r = resp->reservation();
    // The default reservation lasts 3600 seconds. The start time is read once before the loop, so
    // the 60-second margin also absorbs the time the earlier rounds took.
    EXPECT_NEAR(static_cast<double>(r.expire()), static_cast<double>(unix_now + 3600), 60.0);
    ASSERT_GT(r.addrs_size(), 0);
    auto addr = Multiaddr::from_bytes(to_bytes(r.addrs(0)));
    ASSERT_TRUE(addr.ok());
    EXPECT_EQ(addr->peer_id(), relay.swarm.local_peer_id());
    auto voucher = Voucher::open(to_bytes(r.voucher()));
    ASSERT_TRUE(voucher.ok()) << voucher.error().message();
    EXPECT_EQ(voucher->relay, relay.swarm.local_peer_id());
    EXPECT_EQ(voucher->peer, client.swarm.local_peer_id());
    // The signed expiry must match the one in the reply, as the server writes a single value to
    // both.
    EXPECT_EQ(voucher->expiration, r.expire());
    EXPECT_EQ(resp->limit().duration(), 120u);
    EXPECT_EQ(resp->limit().data(), 131'072u);
  }
  conns.push_back(connect(client, 1).at(0));
  auto fifth = reserve(client.swarm, conns[4]);
  ASSERT_TRUE(fifth.has_value());
  EXPECT_EQ(fifth->status(), pb::RESOURCE_LIMIT_EXCEEDED);
  EXPECT_FALSE(fifth->has_reservation());
  EXPECT_EQ(of<events::ReservationAccepted>().size(), 4u);
  ASSERT_EQ(of<events::ReservationDenied>().size(), 1u);
  EXPECT_EQ(of<events::ReservationDenied>()[0].status, Status::kResourceLimitExceeded);

  conns.push_back(connect(client, 1).at(0));
  // The idle time-out closes the connections without a reservation, and
  // only those.
  ASSERT_TRUE(run_until(io, [&] {
    client.drain();
    return client.closed.count(conns[4]) && client.closed.count(conns[5]);
  }));
  // These four belong to the same peer as the two closed ones, so only their own reservations can
  // explain why they are still open.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(client.closed.count(conns[i])) << i;
  EXPECT_EQ(server.state().reservation_count(), 4u);
}

// Runs three attempts over the same source connection: one before the target has reserved, one
// with exactly the allowance, and one with a single byte more.
TEST_F(RelayServerTest, SplicesACircuitAndCutsItPastItsByteAllowance) {
  Peer target(io), source(io);
  EchoTarget echo(target.swarm);
  target.swarm.add_behaviour(echo);
  const ConnectionId tconn = connect(target, 1).at(0);
  const ConnectionId sconn = connect(source, 1).at(0);

  // Nobody to reach yet.
  auto none = connect_to(source.swarm, sconn, target.swarm.local_peer_id());
  ASSERT_TRUE(none.first.has_value());
  EXPECT_EQ(none.first->status(), pb::NO_RESERVATION);
  ASSERT_EQ(reserve(target.swarm, tconn)->status(), pb::OK);

  // Exactly the allowance passes both ways and the circuit ends cleanly.
  struct Run {
    std::size_t echoed = 0;
    bool clean_end = false;
  };
  // Opens a circuit, sends the given number of bytes, closes the sending side and collects the
  // echo. A returned Run with no bytes and no clean end also covers a circuit that was never
  // opened.
  auto exchange = [&](std::size_t bytes) {
    auto [resp, s] = connect_to(source.swarm, sconn, target.swarm.local_peer_id());
    EXPECT_TRUE(resp.has_value());
    if (!resp) return Run{};
    EXPECT_EQ(resp->status(), pb::OK);
    EXPECT_EQ(resp->limit().data(), 131'072u);
    return run(io, [&, s = s]() -> asio::awaitable<Run> {
      Bytes data(bytes);
      // The values repeat every 256 bytes, so lost or shifted data shows up unless the shift is a
      // multiple of 256. At i = 37, for example, 259 wraps to 3.
      for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
      Run out;
      if (!(co_await s->write_all(data)).ok()) co_return out;
      (void)co_await s->close_write();
      Bytes got;
      std::uint8_t buf[8192];
      for (;;) {
        auto n = co_await s->read_some(buf);
        // A reset arrives as a failed read and leaves clean_end false; only a read of zero bytes
        // counts as a proper close.
        if (!n.ok()) break;
        if (*n == 0) {
          out.clean_end = true;
          break;
        }
        got.insert(got.end(), buf, buf + *n);
      }
      out.echoed = got.size();
      // Wrong content is reported as nothing echoed, so the size check that follows also covers
      // the data.
      if (!std::equal(got.begin(), got.end(), data.begin())) out.echoed = 0;
      co_return out;
    }());
  };
  const Run full = exchange(131'072);
  EXPECT_TRUE(full.clean_end);
  EXPECT_EQ(full.echoed, 131'072u);
  // The event is pushed only when both pumps have finished, which may be after the source has seen
  // its end of stream, so it has to be waited for.
  ASSERT_TRUE(run_until(io, [&] { return of<events::CircuitClosed>().size() == 1; }));
  EXPECT_EQ(of<events::CircuitClosed>()[0].error, "");
  ASSERT_EQ(echo.requests.size(), 1u);
  // The target is told who is calling, so the stop request carries the source's id and not its
  // own.
  EXPECT_EQ(to_bytes(echo.requests[0].peer().id()), source.swarm.local_peer_id().bytes());
  EXPECT_EQ(echo.requests[0].limit().duration(), 120u);

  // One byte more and the circuit is reset.
  const Run over = exchange(131'073);
  EXPECT_FALSE(over.clean_end);
  // How much of the echo arrives before the reset depends on timing, so only the upper bound is
  // checked.
  EXPECT_LT(over.echoed, 131'073u);
  ASSERT_TRUE(run_until(io, [&] { return of<events::CircuitClosed>().size() == 2; }));
  EXPECT_EQ(of<events::CircuitClosed>()[1].error, "circuit data limit reached");
  EXPECT_EQ(of<events::CircuitAccepted>().size(), 2u);
  // Both the clean end and the cut must have given their circuit back.
  EXPECT_EQ(server.state().circuit_count(), 0u);
}

// All cases share one connection but each hop call opens a new stream, so one refused request does
// not affect the next.
TEST_F(RelayServerTest, AnswersMalformedAndUnexpectedRequestsWithTheirStatus) {
  Peer client(io);
  const ConnectionId conn = connect(client, 1).at(0);
  pb::HopMessage status_msg;
  status_msg.set_type(pb::HopMessage::STATUS);
  pb::HopMessage no_peer;
  no_peer.set_type(pb::HopMessage::CONNECT);
  pb::HopMessage bad_peer = no_peer;
  // Has a peer id field, so it passes the presence check in serve_hop and fails only when connect
  // parses it. The case without a peer is refused earlier, with the same status.
  bad_peer.mutable_peer()->set_id("not a peer id");
  const std::vector<std::pair<pb::HopMessage, pb::Status>> cases = {
      {status_msg, pb::UNEXPECTED_MESSAGE},
      {no_peer, pb::MALFORMED_MESSAGE},
      {bad_peer, pb::MALFORMED_MESSAGE},
  };
  for (const auto& [req, want] : cases) {
    auto resp = hop(client.swarm, conn, req).first;
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->type(), pb::HopMessage::STATUS);
    EXPECT_EQ(resp->status(), want) << req.ShortDebugString();
  }
}

// Many made-up peer ids from one address, each on a connection of its own
// that leaves from 127.0.0.2: that address gets its share of 16 and no
// more, in the status an over-limit request gets; what it holds can be
// renewed; a newcomer from 127.0.0.3 and one from 127.0.0.1 are served.
TEST_F(RelayServerTest, OneAddressTakesOnlyItsShareOfTheReservations) {
  auto from_address = [&](const char* ip) {
    // Held by pointer so that a Peer keeps its address while the crowd vector grows.
    auto peer = std::make_unique<Peer>(io);
    EXPECT_TRUE(peer->swarm.listen(*Multiaddr::parse(std::string("/ip4/") + ip + "/tcp/0")).ok());
    return peer;
  };
  // Each asks as soon as it is connected: the relay closes a connection
  // that holds no reservation once it has been idle a moment.
  std::vector<std::unique_ptr<Peer>> crowd;
  std::vector<ConnectionId> held;
  // Adds to crowd and held together, so held[i] is always the connection of crowd[i], even for a
  // refused peer.
  auto join = [&] {
    crowd.push_back(from_address("127.0.0.2"));
    held.push_back(connect(*crowd.back(), 1).at(0));
    return reserve(crowd.back()->swarm, held.back());
  };
  for (int i = 0; i < 16; ++i) {
    auto resp = join();
    ASSERT_TRUE(resp.has_value()) << i;
    ASSERT_EQ(resp->status(), pb::OK) << i;
  }
  // The seventeenth from this address, at index 16. Its peer id is new, so only the limit per
  // address can refuse it.
  auto refused = join();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status(), pb::RESOURCE_LIMIT_EXCEEDED);
  EXPECT_FALSE(refused->has_reservation());
  ASSERT_EQ(of<events::ReservationDenied>().size(), 1u);
  EXPECT_EQ(of<events::ReservationDenied>()[0].src_peer_id, crowd[16]->swarm.local_peer_id());

  // Asks again on the connection that already holds the reservation, while the address is at its
  // full share: a renewal takes no further slot.
  auto renewed = reserve(crowd[0]->swarm, held[0]);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->status(), pb::OK);
  EXPECT_TRUE(renewed->has_reservation());

  auto newcomer = from_address("127.0.0.3");
  EXPECT_EQ(reserve(newcomer->swarm, connect(*newcomer, 1).at(0))->status(), pb::OK);
  Peer local(io);
  EXPECT_EQ(reserve(local.swarm, connect(local, 1).at(0))->status(), pb::OK);
  // 16 from the crowded address plus one from each of the other two; the refusal and the renewal
  // add nothing.
  EXPECT_EQ(server.state().reservation_count(), 18u);
}

}  // namespace relay_server_test
}  // namespace kovra::p2p::relay
