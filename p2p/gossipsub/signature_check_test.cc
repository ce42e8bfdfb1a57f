#include "p2p/gossipsub/signature_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <boost/asio/io_context.hpp>

namespace kovra::p2p::gossipsub {
namespace signature_check_test {

struct Fixture {
  Ed25519Keypair key = Ed25519Keypair::generate();
  PeerId source = PeerId::from_public_key(key.public_key());
  PeerId sender = PeerId::from_public_key(Ed25519Keypair::generate().public_key());

  pb::Message message(std::uint64_t seqno, std::string data = "payload") {
    return sign_message(key, source, "t", as_bytes(data), seqno);
  }
  std::string id(std::uint64_t seqno) const { return message_id(source, seqno); }
};

// With and without worker threads: every RPC comes back once, in the
// order given, with a verdict per message.
class SignatureCheckOrder : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SignatureCheckOrder, DeliversInOrderWithVerdicts) {
  boost::asio::io_context io;
  Fixture f;
  std::vector<SignatureCheck::Checked> got;
  SignatureCheck check(io.get_executor(), GetParam(), 65'536,
                       [&](SignatureCheck::Checked c) { got.push_back(std::move(c)); });
  // RPC r holds 40 messages; every seventh is forged, and each third RPC
  // carries no message to check at all.
  constexpr int kRpcs = 30;
  for (int r = 0; r < kRpcs; ++r) {
    pb::RPC rpc;
    std::vector<std::string> ids;
    if (r % 3 != 2) {
      for (int i = 0; i < 40; ++i) {
        const auto seq = static_cast<std::uint64_t>(r * 100 + i);
        pb::Message m = f.message(seq);
        if (i % 7 == 0) m.set_data("forged");
        *rpc.add_publish() = m;
        ids.push_back(f.id(seq));
      }
    }
    rpc.add_subscriptions()->set_topic_id(std::to_string(r));
    check.submit(f.sender, std::move(rpc), ids);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < kRpcs && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(1));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRpcs));
  EXPECT_EQ(check.backlog(), 0u);
  for (int r = 0; r < kRpcs; ++r) {
    const auto& c = got[static_cast<std::size_t>(r)];
    EXPECT_EQ(c.rpc.subscriptions(0).topic_id(), std::to_string(r));
    EXPECT_EQ(c.peer, f.sender);
    ASSERT_EQ(c.verdicts.size(), static_cast<std::size_t>(c.rpc.publish_size()));
    for (std::size_t i = 0; i < c.verdicts.size(); ++i) {
      ASSERT_EQ(c.verdicts[i].has_value(), i % 7 != 0) << r << "/" << i;
      if (c.verdicts[i]) {
        EXPECT_EQ(c.verdicts[i]->id, f.id(static_cast<std::uint64_t>(r * 100) + i));
        EXPECT_EQ(c.verdicts[i]->source, f.source);
      }
    }
  }
}

// Checks that finished while the executor was busy elsewhere are handed
// on a few RPCs a turn, not all in the one turn that learns of them; the
// peers with RPCs ready take turns, so one peer's single message waits for
// one RPC of each of the others, not for all of theirs; and each sender's
// RPCs still come in the order it sent them.
TEST(SignatureCheck, ChecksFinishedMeanwhileAreHandedOnAFewAtATimeAndInTurn) {
  boost::asio::io_context io;
  Fixture f;
  constexpr std::size_t kSenders = 3, kRpcsEach = 8, kPerRpc = 32;
  std::vector<PeerId> senders;
  for (std::size_t s = 0; s < kSenders; ++s) {
    senders.push_back(PeerId::from_public_key(Ed25519Keypair::generate().public_key()));
  }
  const PeerId lone = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  std::map<PeerId, std::vector<std::string>> order;
  std::size_t in_this_turn = 0, most_in_a_turn = 0, delivered = 0;
  std::optional<std::size_t> delivered_before_lone;
  SignatureCheck check(io.get_executor(), 2, 65'536, [&](SignatureCheck::Checked c) {
    in_this_turn += static_cast<std::size_t>(c.rpc.publish_size());
    if (c.peer == lone) delivered_before_lone = delivered;
    order[c.peer].push_back(c.rpc.subscriptions(0).topic_id());
    ++delivered;
  });
  std::uint64_t seq = 1;
  const auto rpc_of = [&](std::size_t messages, const std::string& tag, std::vector<std::string>& ids) {
    pb::RPC rpc;
    for (std::size_t i = 0; i < messages; ++i, ++seq) {
      *rpc.add_publish() = f.message(seq);
      ids.push_back(f.id(seq));
    }
    rpc.add_subscriptions()->set_topic_id(tag);
    return rpc;
  };
  for (std::size_t r = 0; r < kRpcsEach; ++r) {
    for (const PeerId& sender : senders) {
      std::vector<std::string> ids;
      pb::RPC rpc = rpc_of(kPerRpc, std::to_string(r), ids);
      check.submit(sender, std::move(rpc), ids);
    }
  }
  const std::size_t flood = kSenders * kRpcsEach * kPerRpc;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto wait_verified = [&](std::size_t n) {
    while (check.counts().verified < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return check.counts().verified == n;
  };
  ASSERT_TRUE(wait_verified(flood));
  // Checked last, while the executor has yet to hear of any.
  std::vector<std::string> lone_ids;
  pb::RPC lone_rpc = rpc_of(1, "lone", lone_ids);
  check.submit(lone, std::move(lone_rpc), lone_ids);
  ASSERT_TRUE(wait_verified(flood + 1));

  while (delivered < kSenders * kRpcsEach + 1 && std::chrono::steady_clock::now() < end) {
    in_this_turn = 0;
    if (io.poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    most_in_a_turn = std::max(most_in_a_turn, in_this_turn);
  }
  ASSERT_EQ(delivered, kSenders * kRpcsEach + 1);
  EXPECT_LT(most_in_a_turn, 3 * kPerRpc) << "all " << flood + 1 << " at once before";
  EXPECT_GE(most_in_a_turn, kPerRpc);
  ASSERT_TRUE(delivered_before_lone.has_value());
  EXPECT_LE(*delivered_before_lone, kSenders) << "one RPC of each other sender at most";
  for (const PeerId& sender : senders) {
    ASSERT_EQ(order[sender].size(), kRpcsEach);
    for (std::size_t r = 0; r < kRpcsEach; ++r) EXPECT_EQ(order[sender][r], std::to_string(r));
  }
  EXPECT_EQ(check.backlog(), 0u);
}

// Our own messages are signed in a lane of their own, beside the checks:
// each comes back signed and in the order published, and peers' RPCs keep
// theirs. More are given than the workers may hold, so some are signed by
// sign() itself and must still wait for their turn.
TEST_P(SignatureCheckOrder, SignsOwnMessagesInOrderBesideChecks) {
  boost::asio::io_context io;
  Fixture f;
  std::vector<SignatureCheck::Checked> got;
  SignatureCheck check(io.get_executor(), GetParam(), 65'536,
                       [&](SignatureCheck::Checked c) { got.push_back(std::move(c)); }, f.key);
  constexpr int kSteps = 1200;  // half of them our own messages
  for (int r = 0; r < kSteps; ++r) {
    const auto seq = static_cast<std::uint64_t>(r);
    if (r % 2 == 0) {
      check.sign(unsigned_message(f.source, "t", as_bytes("ours " + std::to_string(r)), seq),
                 Verified{f.source, seq, f.id(seq)});
    } else {
      pb::RPC rpc;
      *rpc.add_publish() = f.message(seq);
      check.submit(f.sender, std::move(rpc), {f.id(seq)});
    }
  }
  // Whatever was ready got delivered while sign() signed for itself; the
  // rest of peers' RPCs, and only those, are the backlog.
  const auto delivered_rpcs = static_cast<std::size_t>(
      std::count_if(got.begin(), got.end(), [](const SignatureCheck::Checked& c) { return !c.ours; }));
  EXPECT_EQ(check.backlog(), static_cast<std::size_t>(kSteps / 2) - delivered_rpcs);
  EXPECT_EQ(check.backlog(f.sender), static_cast<std::size_t>(kSteps / 2) - delivered_rpcs);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < kSteps && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(1));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSteps));
  EXPECT_EQ(check.backlog(f.sender), 0u);
  // Each lane in its own order: ours the even steps, the peer's the odd.
  int next_ours = 0;
  int next_theirs = 1;
  for (const auto& c : got) {
    int& next = c.ours ? next_ours : next_theirs;
    const int r = next;
    next += 2;
    const auto seq = static_cast<std::uint64_t>(r);
    ASSERT_EQ(c.rpc.publish_size(), 1);
    ASSERT_TRUE(c.verdicts.at(0).has_value()) << r;
    EXPECT_EQ(c.verdicts[0]->id, f.id(seq)) << r;
    EXPECT_EQ(c.failed, 0u);
    if (c.ours) {
      EXPECT_EQ(c.peer, f.source);
      auto v = verify_message(c.rpc.publish(0), 65'536);
      ASSERT_TRUE(v.ok()) << r << ": " << v.error().message();
      EXPECT_EQ(v->id, f.id(seq));
      EXPECT_EQ(c.rpc.publish(0).data(), "ours " + std::to_string(r));
    } else {
      EXPECT_EQ(c.peer, f.sender);
    }
  }
  EXPECT_EQ(next_ours, kSteps);
  EXPECT_EQ(next_theirs, kSteps + 1);
}

INSTANTIATE_TEST_SUITE_P(Threads, SignatureCheckOrder, ::testing::Values(0, 1, 3));

TEST(SignatureCheck, TwinsOfAMessageInFlightAreNotCheckedAgain) {
  boost::asio::io_context io;
  Fixture f;
  std::vector<SignatureCheck::Checked> got;
  SignatureCheck check(io.get_executor(), 2, 65'536,
                       [&](SignatureCheck::Checked c) { got.push_back(std::move(c)); });
  pb::Message genuine = f.message(5);
  pb::Message forged = genuine;
  forged.set_data("same id, other data");
  // Three copies under one id: a forgery first, then the genuine message
  // and its identical twin. The forgery's verdict must not decide for the
  // genuine copy; the twin rides on the genuine copy's check.
  for (const pb::Message& m : {forged, genuine, genuine}) {
    pb::RPC rpc;
    *rpc.add_publish() = m;
    check.submit(f.sender, std::move(rpc), {f.id(5)});
  }
  // Ids not asked for are left alone.
  pb::RPC unchecked;
  *unchecked.add_publish() = f.message(6);
  check.submit(f.sender, std::move(unchecked), {""});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < 4 && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(1));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[0].verdicts[0].has_value());  // the forgery: checked and refused
  EXPECT_TRUE(got[1].verdicts[0].has_value());
  EXPECT_FALSE(got[2].verdicts[0].has_value());  // the twin: left to the genuine copy
  EXPECT_FALSE(got[3].verdicts[0].has_value());
}

pb::Message forged(const PeerId& source, std::uint64_t seqno, std::string data = "forged") {
  pb::Message m = unsigned_message(source, "t", as_bytes(data), seqno);
  m.set_signature(std::string(64, 'x'));
  return m;
}

// One worker, a peer with thousands of forgeries queued, then an honest
// peer's one message: the honest message waits for a turn, not for the
// flood, and the flood's lane is charged for every forgery.
TEST(SignatureCheck, LanesTakeTurns) {
  boost::asio::io_context io;
  Fixture f;
  const PeerId flooder = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  constexpr std::size_t kRpcs = 100;
  constexpr std::size_t kPerRpc = 40;
  std::vector<pb::RPC> flood(kRpcs);
  std::vector<std::vector<std::string>> flood_ids(kRpcs);
  for (std::size_t r = 0; r < kRpcs; ++r) {
    for (std::size_t i = 0; i < kPerRpc; ++i) {
      const std::uint64_t seq = r * kPerRpc + i + 1;
      *flood[r].add_publish() = forged(f.source, seq);
      flood_ids[r].push_back(f.id(seq));
    }
    flood[r].add_subscriptions()->set_topic_id(std::to_string(r));
  }
  SignatureCheck* checker = nullptr;
  std::optional<std::size_t> flood_left_then;
  std::vector<std::string> flood_order;
  std::size_t flood_failed = 0;
  SignatureCheck check(io.get_executor(), 1, 65'536, [&](SignatureCheck::Checked c) {
    if (c.peer == flooder) {
      flood_order.push_back(c.rpc.subscriptions(0).topic_id());
      flood_failed += c.failed;
    } else {
      EXPECT_TRUE(c.verdicts.at(0).has_value());
      flood_left_then = checker->backlog(flooder);
    }
  });
  checker = &check;
  for (std::size_t r = 0; r < kRpcs; ++r) check.submit(flooder, std::move(flood[r]), flood_ids[r]);
  EXPECT_EQ(check.backlog(flooder), kRpcs * kPerRpc);
  pb::RPC honest;
  *honest.add_publish() = f.message(1'000'000);
  check.submit(f.sender, std::move(honest), {f.id(1'000'000)});
  EXPECT_EQ(check.backlog(f.sender), 1u);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (flood_order.size() < kRpcs && std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(flood_left_then.has_value());
  EXPECT_GT(*flood_left_then, kRpcs * kPerRpc / 2);
  ASSERT_EQ(flood_order.size(), kRpcs);
  for (std::size_t r = 0; r < kRpcs; ++r) EXPECT_EQ(flood_order[r], std::to_string(r));
  EXPECT_EQ(flood_failed, kRpcs * kPerRpc);
  EXPECT_EQ(check.backlog(), 0u);
}

// A forgery is checked once; the same bytes again are refused by their
// digest. Anything that differs in one field (or is genuine under the same
// id) is a different message and gets a check of its own.
TEST(SignatureCheck, AForgeryIsCheckedOnce) {
  boost::asio::io_context io;
  Fixture f;
  std::vector<SignatureCheck::Checked> got;
  SignatureCheck check(io.get_executor(), 2, 65'536,
                       [&](SignatureCheck::Checked c) { got.push_back(std::move(c)); });
  pb::Message other_signature = forged(f.source, 5);
  other_signature.set_signature(std::string(64, 'y'));
  pb::Message with_key = forged(f.source, 5);
  with_key.set_key("");
  struct Case {
    const char* what;
    pb::Message message;
    bool valid;
    std::uint64_t verified_after;  // checks made in all once it is handled
  };
  const std::vector<Case> cases = {
      {"a forgery", forged(f.source, 5), false, 1},
      {"the same forgery", forged(f.source, 5), false, 1},
      {"and again", forged(f.source, 5), false, 1},
      {"other data", forged(f.source, 5, "forged!"), false, 2},
      {"other signature", other_signature, false, 3},
      {"an empty key field", with_key, false, 4},
      {"the genuine message", f.message(5), true, 5},
      {"the genuine message again", f.message(5), true, 6},
  };
  for (const Case& c : cases) {
    pb::RPC rpc;
    *rpc.add_publish() = c.message;
    const std::size_t before = got.size();
    check.submit(f.sender, std::move(rpc), {f.id(5)});
    io.restart();  // the last case's run ran out of work
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() == before && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(1));
    ASSERT_EQ(got.size(), before + 1) << c.what;
    EXPECT_EQ(got.back().verdicts.at(0).has_value(), c.valid) << c.what;
    EXPECT_EQ(got.back().failed, c.valid ? 0u : 1u) << c.what;
    EXPECT_EQ(check.counts().verified, c.verified_after) << c.what;
  }
  EXPECT_EQ(check.counts().refused_unchecked, 2u);
  EXPECT_EQ(check.counts().failed_remembered, 4u);
}

}  // namespace signature_check_test
}  // namespace kovra::p2p::gossipsub
