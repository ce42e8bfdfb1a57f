#include "p2p/request_response/request_response.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace kovra::p2p::request_response {
namespace {

// Text messages; a request starting with "bad" does not decode.
struct TextCodec {
  using Request = std::string;
  using Response = std::string;
  static Bytes encode_request(const std::string& s) { return to_bytes(s); }
  static Result<std::string> decode_request(ByteView b) {
    std::string s = to_string(b);
    if (s.starts_with("bad")) return Error("undecodable request");
    return s;
  }
  static Bytes encode_response(const std::string& s) { return to_bytes(s); }
  static Result<std::string> decode_response(ByteView b) { return to_string(b); }
};

using Text = RequestResponse<TextCodec>;
using E = Text::Types;

struct Node {
  Node(asio::io_context& io, Config c) : swarm(io.get_executor(), Ed25519Keypair::generate()), rr(swarm, c) {
    swarm.add_behaviour(rr);
  }
  Swarm swarm;
  Text rr;
  std::vector<Text::Event> events;
  template <typename T>
  std::vector<T> of() {
    while (auto e = rr.poll()) events.push_back(std::move(*e));
    std::vector<T> out;
    for (auto& e : events) {
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    }
    return out;
  }
};

template <typename F>
bool run_until(asio::io_context& io, F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
  return done();
}

class RequestResponseTest : public ::testing::Test {
 protected:
  void connect(Config c = {"/test/rr/1"}) { connect(c, c); }
  void connect(Config ca, Config cb) {
    b.reset();
    a.reset();
    a = std::make_unique<Node>(io, ca);
    b = std::make_unique<Node>(io, cb);
    ASSERT_TRUE(b->swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
    ASSERT_TRUE(a->swarm.dial(b->swarm.listen_addresses().at(0)).ok());
    ASSERT_TRUE(run_until(io, [&] {
      return a->swarm.is_connected(b->swarm.local_peer_id()) && b->swarm.is_connected(a->swarm.local_peer_id());
    }));
  }
  const PeerId& pb() { return b->swarm.local_peer_id(); }
  asio::io_context io;
  std::unique_ptr<Node> a, b;
};

TEST_F(RequestResponseTest, RequestAnsweredAndReported) {
  connect();
  const RequestId id = a->rr.send_request(pb(), "hello");
  ASSERT_TRUE(run_until(io, [&] { return !b->of<E::InboundRequest>().empty(); }));
  auto req = b->of<E::InboundRequest>()[0];
  EXPECT_EQ(req.request, "hello");
  EXPECT_EQ(req.peer, a->swarm.local_peer_id());
  ASSERT_TRUE(b->rr.send_response(*req.channel, "world").ok());
  EXPECT_FALSE(b->rr.send_response(*req.channel, "again").ok());
  ASSERT_TRUE(run_until(io, [&] { return !a->of<E::InboundResponse>().empty(); }));
  EXPECT_EQ(a->of<E::InboundResponse>()[0].response, "world");
  EXPECT_EQ(a->of<E::InboundResponse>()[0].request_id, id);
  ASSERT_TRUE(run_until(io, [&] { return !b->of<E::ResponseSent>().empty(); }));
}

TEST_F(RequestResponseTest, SizeLimitIsExact) {
  Config c{"/test/rr/1"};
  c.max_request_size = 1000;
  connect(c);
  a->rr.send_request(pb(), std::string(1000, 'x'));
  a->rr.send_request(pb(), std::string(1001, 'x'));
  ASSERT_TRUE(run_until(io, [&] {
    return b->of<E::InboundRequest>().size() == 1 && b->of<E::InboundFailure>().size() == 1;
  }));
  // The oversized request's stream was reset: the requester fails too.
  ASSERT_TRUE(run_until(io, [&] { return a->of<E::OutboundFailure>().size() == 1; }));
}

TEST_F(RequestResponseTest, UndecodableAndUnansweredRequestsFailBothSides) {
  connect();
  a->rr.send_request(pb(), "bad one");
  ASSERT_TRUE(run_until(io, [&] {
    return b->of<E::InboundFailure>().size() == 1 && a->of<E::OutboundFailure>().size() == 1;
  }));
  EXPECT_EQ(b->of<E::InboundFailure>()[0].error, "undecodable request");
  EXPECT_TRUE(b->of<E::InboundRequest>().empty());
  // An answer that never comes: dropping the channel ends the exchange.
  a->rr.send_request(pb(), "ignored");
  ASSERT_TRUE(run_until(io, [&] { return !b->of<E::InboundRequest>().empty(); }));
  b->events.clear();
  ASSERT_TRUE(run_until(io, [&] { return a->of<E::OutboundFailure>().size() == 2; }));
}

// Either side's clock may end an exchange; the other side learns of it
// from the reset, not from its own (here much later) timer.
TEST_F(RequestResponseTest, TimeOutOnEitherSideEndsTheExchangeOnBoth) {
  struct Case {
    std::chrono::milliseconds requester, responder;
    const char* requester_error;
    const char* responder_error;
  };
  const Case cases[] = {
      {std::chrono::milliseconds(300), std::chrono::seconds(60), "timed out", "stream reset"},
      {std::chrono::seconds(60), std::chrono::milliseconds(300), "stream reset", "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requester_error);
    Config ca{"/test/rr/1"}, cb{"/test/rr/1"};
    ca.timeout = c.requester;
    cb.timeout = c.responder;
    connect(ca, cb);
    a->rr.send_request(pb(), "slow");
    std::shared_ptr<ResponseChannel> held;
    ASSERT_TRUE(run_until(io, [&] {
      auto reqs = b->of<E::InboundRequest>();
      if (!reqs.empty()) held = reqs[0].channel;
      return held && !held->is_open() && a->of<E::OutboundFailure>().size() == 1;
    }));
    EXPECT_EQ(a->of<E::OutboundFailure>()[0].error, c.requester_error);
    EXPECT_FALSE(b->rr.send_response(*held, "late").ok());
    b->events.clear();
    held.reset();
    ASSERT_EQ(b->of<E::InboundFailure>().size(), 1u);
    EXPECT_EQ(b->of<E::InboundFailure>()[0].error, c.responder_error);
  }
}

TEST_F(RequestResponseTest, ConcurrencyIsCappedPerConnection) {
  Config c{"/test/rr/1"};
  c.max_concurrent_streams = 3;
  connect(c);
  for (int i = 0; i < 10; ++i) a->rr.send_request(pb(), "r" + std::to_string(i));
  // b holds every channel: only three requests can be in flight.
  ASSERT_TRUE(run_until(io, [&] { return b->of<E::InboundRequest>().size() == 3; }));
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(b->of<E::InboundRequest>().size(), 3u);
  // Answering frees the slots for the rest.
  std::size_t answered = 0;
  ASSERT_TRUE(run_until(io, [&] {
    auto reqs = b->of<E::InboundRequest>();
    for (; answered < reqs.size(); ++answered) (void)b->rr.send_response(*reqs[answered].channel, "ok");
    return a->of<E::InboundResponse>().size() == 10;
  }));
}

// A server whose sources may have 5 exchanges served per peer and 8 per
// address (no refill within the test). Two peer ids on one address
// (127.0.0.2, whose dials leave from there) flood it; a peer on 127.0.0.1
// asks now and then. The first id's 6 requests get 5 answers and use 6 of
// the address's 8 tokens (a refused request pays too), so the second id
// gets 2 of its 20; every exchange past its rate fails at once on both
// sides without reaching the handler, and the honest peer's exchanges all
// succeed.
TEST(RequestResponseRateTest, ExchangesPastASourcesRateFailAndOthersAreServed) {
  asio::io_context io;
  Config served{"/test/rr/1"};
  served.inbound_rates = SourceRates{RateLimit{5, std::chrono::hours(1)}, RateLimit{8, std::chrono::hours(1)}};
  Node server(io, served);
  ASSERT_TRUE(server.swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
  auto client = [&](const char* listen) {
    auto n = std::make_unique<Node>(io, Config{"/test/rr/1"});
    if (listen) {
      EXPECT_TRUE(n->swarm.listen(*Multiaddr::parse(listen)).ok());
    }
    EXPECT_TRUE(n->swarm.dial(server.swarm.listen_addresses().at(0)).ok());
    EXPECT_TRUE(run_until(io, [&] { return server.swarm.is_connected(n->swarm.local_peer_id()); }));
    return n;
  };
  auto flood1 = client("/ip4/127.0.0.2/tcp/0");
  auto flood2 = client("/ip4/127.0.0.2/tcp/0");
  auto honest = client(nullptr);
  const PeerId& to = server.swarm.local_peer_id();

  std::size_t answered = 0;
  auto serve = [&] {
    auto reqs = server.of<E::InboundRequest>();
    for (; answered < reqs.size(); ++answered) (void)server.rr.send_response(*reqs[answered].channel, "ok");
  };
  auto outcomes = [](Node& n) { return n.of<E::InboundResponse>().size() + n.of<E::OutboundFailure>().size(); };
  for (int i = 0; i < 6; ++i) flood1->rr.send_request(to, "flood");
  ASSERT_TRUE(run_until(io, [&] {
    serve();
    return outcomes(*flood1) == 6;
  }));
  EXPECT_EQ(flood1->of<E::InboundResponse>().size(), 5u);
  for (int i = 0; i < 20; ++i) flood2->rr.send_request(to, "flood");
  ASSERT_TRUE(run_until(io, [&] {
    serve();
    return outcomes(*flood2) == 20;
  }));
  EXPECT_EQ(flood2->of<E::InboundResponse>().size(), 2u);

  for (int i = 0; i < 5; ++i) {
    honest->rr.send_request(to, "honest");
    ASSERT_TRUE(run_until(io, [&] {
      serve();
      return outcomes(*honest) == static_cast<std::size_t>(i + 1);
    }));
  }
  EXPECT_EQ(honest->of<E::InboundResponse>().size(), 5u);

  // Only the served exchanges reached the handler; the refused ones are
  // inbound failures of their own.
  EXPECT_EQ(server.of<E::InboundRequest>().size(), 12u);
  std::size_t limited = 0;
  for (const auto& f : server.of<E::InboundFailure>()) limited += f.error == "rate limited";
  EXPECT_EQ(limited, 19u);
}

}  // namespace
}  // namespace kovra::p2p::request_response
