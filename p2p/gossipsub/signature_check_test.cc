#include "p2p/gossipsub/signature_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

namespace kovra::p2p::gossipsub {
namespace {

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

// Our own messages are signed in turn with the checks: each comes back
// signed, between the RPCs submitted before and after it. More are given
// than the workers may hold, so some are signed by sign() itself and must
// still wait for their turn.
TEST_P(SignatureCheckOrder, SignsOwnMessagesInTurnWithChecks) {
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
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < kSteps && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(1));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSteps));
  for (int r = 0; r < kSteps; ++r) {
    const auto& c = got[static_cast<std::size_t>(r)];
    const auto seq = static_cast<std::uint64_t>(r);
    ASSERT_EQ(c.ours, r % 2 == 0) << r;
    ASSERT_EQ(c.rpc.publish_size(), 1);
    ASSERT_TRUE(c.verdicts.at(0).has_value()) << r;
    EXPECT_EQ(c.verdicts[0]->id, f.id(seq));
    if (c.ours) {
      EXPECT_EQ(c.peer, f.source);
      auto v = verify_message(c.rpc.publish(0), 65'536);
      ASSERT_TRUE(v.ok()) << r << ": " << v.error().message();
      EXPECT_EQ(v->id, f.id(seq));
      EXPECT_EQ(c.rpc.publish(0).data(), "ours " + std::to_string(r));
    }
  }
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

}  // namespace
}  // namespace kovra::p2p::gossipsub
