/*
 * Feeds request-response events to the handlers and checks the answers recorded by the network,
 * the peer records, the pending handshakes, the ledger and its WAL. Helpers of the fixture wrap
 * the usual steps: connect puts a peer record in place, ping and control run one request to its
 * end, and record_of and wal read the result back. Channels are passed as null because the
 * recording network ignores them. State is read with try_lock between runs, when no handler holds
 * a lock.
 */
#include "main/events/request_response_handling.h"

#include <fstream>
#include <sstream>

#include "core/clock.h"
#include "main/events/node_topics.h"
#include "main/events/test_support.h"
#include "codec/json/record.h"
#include "wire/work.h"

namespace kovra::events {
namespace request_response_handling_test {

using testing::fresh_peer;
using testing::run;

class RequestResponseTest : public testing::NodeFixture {
 protected:
  RequestResponseTest() : peer_(fresh_peer()) {}

  // Replaces an existing record, so calling it again resets last_seen_at and verified to their
  // defaults.
  void connect(const p2p::PeerId& peer) {
    wire::ConnectedPeer record;
    record.peer_id = peer.to_base58();
    state_.peers->try_lock().value()->insert_or_assign(record.peer_id, record);
  }
  // Returns a copy, so the lock is gone when the caller looks at the record; nullopt means the
  // peer has no entry.
  std::optional<wire::ConnectedPeer> record_of(const p2p::PeerId& peer) {
    auto peers = state_.peers->try_lock().value();
    auto it = peers->find(peer.to_base58());
    if (it == peers->end()) return std::nullopt;
    return it->second;
  }
  void ping(const p2p::PeerId& from, std::string kind, u128 sent_at) {
    run(handle_handshake_event(ctx_, Handshake::InboundRequest{from, 1, {std::move(kind), sent_at}, nullptr}));
  }
  // Also checks that the request got exactly one answer, so that back() is the answer to this
  // request and not to an earlier one.
  std::string control(wire::WorkRequest request) {
    size_t before = network_.control_answers.size();
    run(handle_control_event(ctx_, Control::InboundRequest{peer_, 1, std::move(request), nullptr}));
    EXPECT_EQ(network_.control_answers.size(), before + 1);
    return network_.control_answers.back();
  }
  // All payments come from the same key, so a test numbers them with consecutive nonces starting
  // at 1.
  ledger::ComputeCreditTx payment(uint64_t nonce) {
    return ledger::ComputeCreditTx::new_signed(payer_.seed, node::wallet_address_from_key(payer_), "bob", 1, "r", "s",
                                               nonce, 1000)
        .value();
  }
  // A file that cannot be opened reads as an empty string.
  std::string wal() {
    std::ifstream in(state_.ledger_store->wal_path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  p2p::PeerId peer_;
  node::NodeSigningKey payer_ = node::generate_signing_key();
};

TEST_F(RequestResponseTest, OnlyAnExactPingIsAnswered) {
  struct Case {
    const char* kind;
    bool answered;
  };
  // Lower case and a trailing space show that the kind is neither folded nor trimmed.
  const Case cases[] = {{"PING", true}, {"ping", false}, {"PING ", false}, {"PONG", false}};
  for (const Case& c : cases) {
    // A new peer per case keeps a verified flag set by an earlier case from showing up in a later
    // one.
    p2p::PeerId from = fresh_peer();
    connect(from);
    size_t before = network_.handshake_answers.size();
    ping(from, c.kind, now_ms());
    EXPECT_EQ(network_.handshake_answers.size() - before, c.answered ? 1u : 0u) << c.kind;
    EXPECT_EQ(record_of(from)->verified, c.answered) << c.kind;
  }
  EXPECT_EQ(network_.handshake_answers.back().kind, "PONG");
  EXPECT_GT(network_.handshake_answers.back().sent_at_ms, u128{0});
}

TEST_F(RequestResponseTest, PingLatencyAndPeersWithoutRecord) {
  // Sent a minute in the future, which must give a latency of 0 and not a wrapped number.
  ping(peer_, "PING", now_ms() + 60000);
  ASSERT_EQ(network_.handshake_answers.size(), 1u) << "answered although the peer has no record";
  // The ping must not create a record for a peer that has none.
  EXPECT_FALSE(record_of(peer_));
  auto line = logs_.with_message("PING → PONG");
  ASSERT_EQ(line.size(), 1u);
  // The latency is logged as a quoted string, not as a JSON number.
  EXPECT_NE(line[0].find("\"latency\":\"0\""), std::string::npos) << line[0];
}

TEST_F(RequestResponseTest, HandshakeResponsesSettleTheirPendingEntry) {
  struct Case {
    const char* name;
    Handshake::Event event;
    bool verified;
    bool seen;
  };
  const Case cases[] = {
      {"PONG", Handshake::InboundResponse{peer_, 4, {"PONG", 1}}, true, true},
      {"PING as a reply", Handshake::InboundResponse{peer_, 4, {"PING", 1}}, false, true},
      {"failure", Handshake::OutboundFailure{peer_, 4, "timeout"}, false, false},
  };
  for (const Case& c : cases) {
    // Starts each case from a fresh record; otherwise the verified flag of the "PONG" case would
    // carry over to the next two.
    connect(peer_);
    loop_.pending_handshakes.insert_or_assign(4, peer_);
    // A second exchange with the same peer: only the id named by the event may go, not everything
    // pending for that peer.
    loop_.pending_handshakes.insert_or_assign(5, peer_);
    run(handle_handshake_event(ctx_, c.event));
    EXPECT_EQ(loop_.pending_handshakes.count(4), 0u) << c.name;
    EXPECT_EQ(loop_.pending_handshakes.count(5), 1u) << c.name;
    EXPECT_EQ(record_of(peer_)->verified, c.verified) << c.name;
    // The record starts with last_seen_at at zero, so a positive value means the handler touched
    // it.
    EXPECT_EQ(record_of(peer_)->last_seen_at > 0, c.seen) << c.name;
  }
}

TEST_F(RequestResponseTest, ControlAnswersSayWhatHappened) {
  EXPECT_EQ(control({"w-1", "draft this", 8, std::nullopt}), "published kovra-work");
  auto sent = network_.published_on(kWorkTopic);
  ASSERT_EQ(sent.size(), 1u);
  auto request = json::read_json_bytes<wire::WorkRequest>(sent[0].data);
  ASSERT_TRUE(request.ok());
  EXPECT_FALSE(request->created_at_ms) << "this path publishes the request as received";

  // An id of one space is refused, so a blank id counts as missing.
  EXPECT_EQ(control({" ", "draft this", 8, std::nullopt}), "rejected: request_id is required");
  EXPECT_EQ(control({"w-2", "draft this", 0, std::nullopt}), "rejected: min_tokens must be in range 1..=1024");
  // One character past the limit of 16000.
  EXPECT_EQ(control({"w-3", std::string(16001, 'x'), 8, std::nullopt}),
            "rejected: prompt_context exceeds 16k characters");
  // Still the single message from "w-1": the rejected requests never reached the topic.
  EXPECT_EQ(network_.published_on(kWorkTopic).size(), 1u);

  // Makes the recording network refuse from here on, so a valid request gets past validation and
  // fails at publishing.
  network_.publish_error = "no peers subscribed to topic";
  EXPECT_EQ(control({"w-4", "draft this", 8, std::nullopt}), "publish failed: no peers subscribed to topic");
  // One line for each of the five calls, as the request is logged before it is validated.
  EXPECT_EQ(logs_.count("work request via req/resp -> publishing to gossipsub"), 5u);
}

TEST_F(RequestResponseTest, VerifyRequestsAreLoggedAndNeverAnswered) {
  wire::DraftSubmission draft{"task", "scout", 3, {1, 300}};
  // The capture lets every level through, so the debug-only branch of the handler runs.
  run(handle_verify_event(ctx_, Verify::InboundRequest{peer_, 2, draft, nullptr}));
  auto line = logs_.with_message("verify protocol event");
  ASSERT_EQ(line.size(), 1u);
  // The event text is itself a JSON string in the log line, so its inner quotes arrive escaped.
  EXPECT_NE(line[0].find("task_id: \\\"task\\\""), std::string::npos) << line[0];
  EXPECT_TRUE(network_.control_answers.empty());
  EXPECT_TRUE(network_.handshake_answers.empty());
}

TEST_F(RequestResponseTest, LedgerSyncServesTheLedger) {
  {
    // The block drops the lock before the handlers run, as they need to take it themselves.
    auto ledger = state_.ledger->try_lock().value();
    for (uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(ledger->submit_tx(payment(n)).ok());
  }
  struct Case {
    const char* name;
    ledger::LedgerSyncRequest request;
    size_t txs;
  };
  // The ledger holds three transactions. A count of 0 still yields one, {2, 2} yields the second
  // and third, and a start past the head yields an empty range, not an error.
  const Case cases[] = {
      {"range of zero items", {ledger::RangeRequest{1, 0}}, 1},
      {"range of two", {ledger::RangeRequest{2, 2}}, 2},
      {"beyond the head", {ledger::RangeRequest{9, 10}}, 0},
  };
  for (const Case& c : cases) {
    run(handle_ledger_sync_event(ctx_, LedgerSync::InboundRequest{peer_, 1, c.request, nullptr}));
    auto* range = std::get_if<ledger::RangeResponse>(&network_.ledger_answers.back().message);
    ASSERT_NE(range, nullptr) << c.name;
    EXPECT_EQ(range->txs.size(), c.txs) << c.name;
  }
  run(handle_ledger_sync_event(ctx_, LedgerSync::InboundRequest{peer_, 1, {ledger::HeadRequest{}}, nullptr}));
  auto* head = std::get_if<ledger::HeadResponse>(&network_.ledger_answers.back().message);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->head.height, 3u);
  run(handle_ledger_sync_event(ctx_, LedgerSync::InboundRequest{peer_, 1, {ledger::HashProbe{5, 1}}, nullptr}));
  auto* probe = std::get_if<ledger::HashProbeResponse>(&network_.ledger_answers.back().message);
  ASSERT_NE(probe, nullptr);
  // The probe is answered in its own type even when there are no hashes to give.
  EXPECT_TRUE(probe->segment_hashes.empty());
}

TEST_F(RequestResponseTest, RangeResponsesAreAppliedAndPersisted) {
  // The payments are signed but never submitted locally, so the height of 2 below can only come
  // from applying the page.
  ledger::RangeResponse page{1, 2, false, {payment(1), payment(2)}};
  run(handle_ledger_sync_event(ctx_, LedgerSync::InboundResponse{peer_, 1, {page}}));
  EXPECT_EQ(state_.ledger->try_lock().value()->height(), 2u);
  std::string after = wal();
  // Finding the id of the last transaction shows that the page reached the file and not just the
  // ledger in memory.
  EXPECT_NE(after.find(page.txs[1].tx_id), std::string::npos);
  // The same page again changes nothing and writes nothing.
  run(handle_ledger_sync_event(ctx_, LedgerSync::InboundResponse{peer_, 1, {page}}));
  EXPECT_EQ(state_.ledger->try_lock().value()->height(), 2u);
  // Comparing the whole file catches an append that would leave the height unchanged.
  EXPECT_EQ(wal(), after);
  run(handle_ledger_sync_event(ctx_, LedgerSync::OutboundFailure{peer_, 1, "timeout"}));
  EXPECT_EQ(logs_.count("ledger sync outbound failure"), 1u);
}

}  // namespace request_response_handling_test
}  // namespace kovra::events
