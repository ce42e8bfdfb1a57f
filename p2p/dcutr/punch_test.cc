#include <gtest/gtest.h>

#include "p2p/core/ip_scope.h"
#include "p2p/dcutr/initiator.h"
#include "p2p/dcutr/responder.h"

namespace kovra::p2p::dcutr {
namespace punch_test {

using namespace std::chrono_literals;

Multiaddr punch_addr(const char* text) { return Multiaddr::parse(text).value(); }

const Multiaddr kOursB = punch_addr("/ip4/11.0.0.2/tcp/4001");
const Multiaddr kOursA = punch_addr("/ip4/11.0.0.1/tcp/4001");
const Multiaddr kPrivate = punch_addr("/ip4/192.168.0.9/tcp/4001");

bool global(const Multiaddr& a) { return is_global(a); }

PunchConfig config() { return PunchConfig{3, 5000ms}; }

template <typename Core>
std::vector<Action> drain(Core& core) {
  std::vector<Action> out;
  while (auto a = core.poll()) out.push_back(std::move(*a));
  return out;
}

// The one action drained, which must be a T.
template <typename T>
T only(const std::vector<Action>& actions) {
  EXPECT_EQ(actions.size(), 1u);
  if (actions.size() != 1 || !std::holds_alternative<T>(actions[0])) {
    ADD_FAILURE() << "unexpected action";
    return T{};
  }
  return std::get<T>(actions[0]);
}

Message connect(std::vector<Multiaddr> a) { return Message{MessageType::kConnect, std::move(a)}; }
const Message kSync{MessageType::kSync, {}};

TEST(HolePunchInitiator, ExchangesAddressesThenDialsHalfARoundTripAfterSync) {
  const auto t0 = Clock::time_point{} + 1h;
  Initiator b(config(), {kOursB}, global);
  b.start(t0);
  EXPECT_EQ(only<action::Send>(drain(b)).message, connect({kOursB}));

  b.on_message(connect({kPrivate, kOursA, kOursA}), t0 + 80ms);
  EXPECT_EQ(only<action::Send>(drain(b)).message, kSync);
  ASSERT_EQ(b.next_deadline(), t0 + 120ms);

  b.on_timer(t0 + 119ms);  // early wake-ups change nothing
  EXPECT_TRUE(drain(b).empty());
  b.on_timer(t0 + 120ms);
  const auto dial = only<action::Dial>(drain(b));
  EXPECT_EQ(dial.addresses, std::vector<Multiaddr>{kOursA});  // private and repeated ones dropped
  EXPECT_TRUE(dial.as_listener);

  b.on_direct_connection();
  EXPECT_FALSE(only<action::Finished>(drain(b)).error.has_value());
  EXPECT_TRUE(b.finished());
}

TEST(HolePunchInitiator, RetriesOnTheSameStreamThenGivesUp) {
  auto t = Clock::time_point{} + 1h;
  Initiator b(config(), {kOursB}, global);
  b.start(t);
  int connects = 0;
  // Attempt 1: the dial fails. Attempt 2: the peer never answers.
  // Attempt 3: the dial times out.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const auto sent = drain(b);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(std::get<action::Send>(sent.back()).message.type, MessageType::kConnect);
    ++connects;
    EXPECT_EQ(b.attempts(), attempt);
    if (attempt == 2) {
      t = *b.next_deadline();
      b.on_timer(t);
      continue;
    }
    b.on_message(connect({kOursA}), t + 10ms);
    drain(b);  // SYNC
    t = *b.next_deadline();
    b.on_timer(t);
    ASSERT_EQ(drain(b).size(), 1u);  // the dial
    if (attempt == 1) {
      b.on_dial_failed("connection refused", t + 1ms);
    } else {
      t = *b.next_deadline();
      b.on_timer(t);
    }
  }
  const auto done = only<action::Finished>(drain(b));
  ASSERT_TRUE(done.error.has_value());
  EXPECT_NE(done.error->find("3 attempts"), std::string::npos) << *done.error;
  EXPECT_NE(done.error->find("timed out"), std::string::npos) << *done.error;
  EXPECT_EQ(connects, 3);
}

TEST(HolePunchInitiator, StopsAtOnceOnAPeerThatBreaksTheExchange) {
  Initiator b(config(), {kOursB}, global);
  const auto t0 = Clock::time_point{} + 1h;
  b.start(t0);
  drain(b);
  b.on_message(kSync, t0 + 5ms);
  const auto actions = drain(b);
  ASSERT_EQ(actions.size(), 1u);  // no SYNC, no dial
  EXPECT_TRUE(std::get<action::Finished>(actions[0]).error.has_value());
  EXPECT_EQ(b.attempts(), 1);
}

// The peer may close the stream, and the relayed connection with it, once
// its end of the direct connection is up, which can be before ours is. Past
// SYNC that close decides nothing: the dial still leaves, and its outcome
// is the punch's. Before SYNC it ends the punch.
TEST(HolePunchInitiator, AStreamClosedAfterSyncLeavesTheOutcomeToTheDial) {
  const auto t0 = Clock::time_point{} + 1h;
  for (const bool before_our_dial : {true, false}) {
    SCOPED_TRACE(before_our_dial ? "closed before our dial" : "closed while we dial");
    Initiator b(config(), {kOursB}, global);
    b.start(t0);
    drain(b);
    b.on_message(connect({kOursA}), t0 + 80ms);
    drain(b);  // SYNC
    if (before_our_dial) {
      b.on_stream_closed("stream ended early");
      EXPECT_TRUE(drain(b).empty());
    }
    b.on_timer(*b.next_deadline());
    EXPECT_EQ(only<action::Dial>(drain(b)).addresses, std::vector<Multiaddr>{kOursA});
    if (!before_our_dial) {
      b.on_stream_closed("stream reset");
      EXPECT_TRUE(drain(b).empty());
      EXPECT_FALSE(b.finished());
    }
    b.on_direct_connection();
    EXPECT_FALSE(only<action::Finished>(drain(b)).error.has_value());
  }
  Initiator b(config(), {kOursB}, global);
  b.start(t0);
  drain(b);
  b.on_stream_closed("stream reset");  // before the peer's CONNECT
  const auto done = only<action::Finished>(drain(b));
  ASSERT_TRUE(done.error.has_value());
  EXPECT_NE(done.error->find("stream reset"), std::string::npos) << *done.error;
}

// Each attempt needs the stream: once it is gone, a failed or timed-out
// dial ends the punch at once instead of sending CONNECT to nobody.
TEST(HolePunchInitiator, NoNewAttemptFollowsAClosedStream) {
  for (const bool dial_fails : {true, false}) {
    SCOPED_TRACE(dial_fails ? "the dial fails" : "the dial times out");
    const auto t0 = Clock::time_point{} + 1h;
    Initiator b(config(), {kOursB}, global);
    b.start(t0);
    drain(b);
    b.on_message(connect({kOursA}), t0 + 80ms);
    drain(b);
    b.on_timer(*b.next_deadline());
    drain(b);  // the dial
    b.on_stream_closed("stream reset");
    if (dial_fails) {
      b.on_dial_failed("connection refused", t0 + 200ms);
    } else {
      b.on_timer(*b.next_deadline());
    }
    const auto done = only<action::Finished>(drain(b));
    ASSERT_TRUE(done.error.has_value());
    EXPECT_NE(done.error->find(dial_fails ? "connection refused" : "timed out"), std::string::npos) << *done.error;
    EXPECT_EQ(b.attempts(), 1);
  }
}

// A peer reached through a relay may not know yet where others see it:
// it is asked again after a pause, with what we know by then, and given up
// on only once the attempts run out.
TEST(HolePunchInitiator, AsksAgainAPeerThatOfferedNothingDialable) {
  const Message replies[] = {connect({kPrivate}), connect({})};
  for (const auto& reply : replies) {
    Initiator b(config(), {kOursB}, global);
    auto t = Clock::time_point{} + 1h;
    b.start(t);
    drain(b);
    for (int attempt = 1; attempt <= 3; ++attempt) {
      b.on_message(reply, t + 5ms);
      const auto actions = drain(b);
      if (attempt == 3) {
        const auto done = only<action::Finished>(actions);
        ASSERT_TRUE(done.error.has_value());
        EXPECT_NE(done.error->find("no dialable address"), std::string::npos) << *done.error;
        break;
      }
      EXPECT_TRUE(actions.empty());  // no SYNC, no dial, no CONNECT yet
      const auto pause_over = t + 5ms + config().retry_pause;
      t = *b.next_deadline();
      EXPECT_EQ(t, pause_over);
      b.set_own_addresses({kOursB, kOursA});
      b.on_timer(t);
      const auto again = only<action::Send>(drain(b));
      EXPECT_EQ(again.message.type, MessageType::kConnect);
      EXPECT_EQ(again.message.addresses, (std::vector<Multiaddr>{kOursB, kOursA}));
    }
    EXPECT_EQ(b.attempts(), 3);
  }
  // An answer with an address after an empty one goes on to SYNC.
  Initiator b(config(), {kOursB}, global);
  const auto t0 = Clock::time_point{} + 1h;
  b.start(t0);
  drain(b);
  b.on_message(connect({}), t0 + 5ms);
  b.on_timer(*b.next_deadline());
  drain(b);
  b.on_message(connect({kOursA}), t0 + 2s);
  EXPECT_EQ(only<action::Send>(drain(b)).message.type, MessageType::kSync);
}

TEST(HolePunchResponder, AnswersConnectAndDialsTheMomentSyncArrives) {
  const auto t0 = Clock::time_point{} + 1h;
  Responder a(config(), {kOursA}, global, t0);
  a.on_message(connect({kOursB, kPrivate}), t0 + 1ms);
  EXPECT_EQ(only<action::Send>(drain(a)).message, connect({kOursA}));
  a.on_message(kSync, t0 + 50ms);
  const auto dial = only<action::Dial>(drain(a));
  EXPECT_EQ(dial.addresses, std::vector<Multiaddr>{kOursB});
  EXPECT_FALSE(dial.as_listener);
  a.on_direct_connection();
  EXPECT_FALSE(only<action::Finished>(drain(a)).error.has_value());
}

TEST(HolePunchResponder, FollowsThePeersRetryAfterAFailedDial) {
  const auto t0 = Clock::time_point{} + 1h;
  Responder a(config(), {kOursA}, global, t0);
  a.on_message(connect({kOursB}), t0);
  a.on_message(kSync, t0 + 10ms);
  drain(a);
  a.on_dial_failed("no route", t0 + 20ms);
  EXPECT_TRUE(drain(a).empty());  // still waiting for the next attempt
  a.on_message(connect({kOursB}), t0 + 30ms);
  EXPECT_EQ(only<action::Send>(drain(a)).message.type, MessageType::kConnect);
  a.on_message(kSync, t0 + 40ms);
  EXPECT_EQ(only<action::Dial>(drain(a)).addresses, std::vector<Multiaddr>{kOursB});
  a.on_dial_failed("no route", t0 + 50ms);
  // The peer gives up and closes: the dial failure is the outcome.
  a.on_stream_closed("end of stream");
  const auto done = only<action::Finished>(drain(a));
  ASSERT_TRUE(done.error.has_value());
  EXPECT_NE(done.error->find("no route"), std::string::npos) << *done.error;
}

// The peer may close the stream, and the relayed connection with it, once
// its end of the connection our dial makes is up, which can be before ours
// is: the dial's outcome is the punch's, success or failure.
TEST(HolePunchResponder, AStreamClosedWhileWeDialLeavesTheOutcomeToTheDial) {
  const auto t0 = Clock::time_point{} + 1h;
  for (const bool dial_fails : {false, true}) {
    SCOPED_TRACE(dial_fails ? "the dial fails" : "the dial succeeds");
    Responder a(config(), {kOursA}, global, t0);
    a.on_message(connect({kOursB}), t0);
    a.on_message(kSync, t0 + 10ms);
    drain(a);
    a.on_stream_closed("stream ended early");
    EXPECT_TRUE(drain(a).empty());
    EXPECT_FALSE(a.finished());
    if (!dial_fails) {
      a.on_direct_connection();
      EXPECT_FALSE(only<action::Finished>(drain(a)).error.has_value());
      continue;
    }
    // No retry can come on a closed stream: the failure ends the punch now.
    a.on_dial_failed("no route", t0 + 20ms);
    const auto done = only<action::Finished>(drain(a));
    ASSERT_TRUE(done.error.has_value());
    EXPECT_NE(done.error->find("no route"), std::string::npos) << *done.error;
  }
}

TEST(HolePunchResponder, RefusesABrokenExchange) {
  const auto t0 = Clock::time_point{} + 1h;
  {
    Responder a(config(), {kOursA}, global, t0);
    a.on_message(kSync, t0);  // SYNC before any CONNECT
    EXPECT_TRUE(only<action::Finished>(drain(a)).error.has_value());
  }
  {
    Responder a(config(), {kOursA}, global, t0);
    a.on_message(connect({kPrivate}), t0);  // nothing we could dial
    EXPECT_TRUE(only<action::Finished>(drain(a)).error.has_value());
  }
  {
    Responder a(config(), {kOursA}, global, t0);
    a.on_message(connect({kOursB}), t0);
    drain(a);
    a.on_timer(*a.next_deadline());  // SYNC never comes
    EXPECT_TRUE(only<action::Finished>(drain(a)).error.has_value());
  }
}

// Both cores back to back over a link with the same delay each way: the
// initiator's wait of half the measured round trip should make both dials
// leave at the same instant.
TEST(HolePunchExchange, BothSidesDialAtTheSameMoment) {
  const auto one_way = 37ms;
  const auto t0 = Clock::time_point{} + 1h;
  Initiator b(config(), {kOursB}, global);
  Responder a(config(), {kOursA}, global, t0);
  b.start(t0);
  auto to_a = std::get<action::Send>(drain(b).at(0)).message;
  a.on_message(to_a, t0 + one_way);
  auto to_b = std::get<action::Send>(drain(a).at(0)).message;
  b.on_message(to_b, t0 + 2 * one_way);
  to_a = std::get<action::Send>(drain(b).at(0)).message;
  ASSERT_EQ(to_a.type, MessageType::kSync);
  const auto a_dials_at = t0 + 3 * one_way;
  a.on_message(to_a, a_dials_at);
  ASSERT_TRUE(std::holds_alternative<action::Dial>(drain(a).at(0)));
  const auto b_dials_at = *b.next_deadline();
  b.on_timer(b_dials_at);
  ASSERT_TRUE(std::holds_alternative<action::Dial>(drain(b).at(0)));
  EXPECT_EQ(a_dials_at, b_dials_at);
}

}  // namespace punch_test
}  // namespace kovra::p2p::dcutr
