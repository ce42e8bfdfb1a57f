/*
 * Drives handle_gossip_message with whole packets and checks what each one leaves behind: queued
 * results, ledger height, WAL text, directory entries, histogram counts and log lines. A delivery
 * finishes before the test looks at the state, and the try_lock calls rely on that, since they can
 * succeed only once the handler has let go of its guards. Work results come from a helper that
 * signs with its own key, so nonce, timestamps and the named peer can be varied separately.
 */
#include "main/events/gossip_handling.h"

#include <fstream>
#include <sstream>

#include "api/scout_records.h"
#include "core/clock.h"
#include "ledger/state/credit_tx_json.h"
#include "main/events/node_topics.h"
#include "main/events/test_support.h"
#include "network/layer_announcement.h"
#include "network/training_packet.h"
#include "node/signed_envelope.h"
#include "codec/json/record.h"

namespace kovra::events {
namespace gossip_handling_test {

using testing::fresh_peer;
using testing::run;

p2p::Bytes bytes_of(std::string_view s) { return p2p::Bytes(s.begin(), s.end()); }

class GossipTest : public testing::NodeFixture {
 protected:
  // A message without a source still needs a propagation source, so a fresh peer stands in there
  // while the source field stays empty. `from` is a copy taken before `source` is moved.
  GossipMessage message(std::string_view topic, std::string_view data, std::optional<p2p::PeerId> source) {
    p2p::PeerId from = source.value_or(fresh_peer());
    return GossipMessage{from, "id", std::move(source), bytes_of(data), 1, std::string(topic)};
  }
  // The default argument is evaluated on every call, so deliveries that name no source each come
  // from a different peer.
  void deliver(std::string_view topic, std::string_view data, std::optional<p2p::PeerId> source = fresh_peer()) {
    run(handle_gossip_message(ctx_, message(topic, data, std::move(source))));
  }
  size_t queued_results() { return state_.work_results->try_lock().value()->size(); }
  std::string wal() {
    std::ifstream in(state_.ledger_store->wal_path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// A scout's signed work result.
struct Scout {
  // Must stay declared before peer_id, whose initializer reads it; members are initialized in
  // declaration order.
  node::NodeSigningKey key = node::generate_signing_key();
  std::string peer_id = node::peer_id_of(key).to_base58();

  // With named_peer set, the result names that peer while the signature still comes from this
  // scout's key. The three draft tokens are what the replay test looks for in the log line.
  std::string envelope(uint64_t nonce, u128 timestamp, std::optional<u128> created_at = std::nullopt,
                       std::optional<std::string> named_peer = std::nullopt) const {
    wire::WorkResponse r{"req-1", named_peer.value_or(peer_id), {"a", "b", "c"}, 12.5f, created_at};
    return json::write_json_compact(node::sign_envelope(r, key, nonce, timestamp));
  }
};

// Creates the scout's record if there is none. The lock is released on return, so a delivery can
// follow at once.
void blackhole(api::AppState& state, const std::string& peer, u128 until) {
  auto scouts = state.scouts->try_lock().value();
  (*scouts)[peer].cooldown_until_ms = until;
}

TEST_F(GossipTest, WorkResultAcceptanceRules) {
  struct Case {
    const char* name;
    int64_t timestamp_offset_ms;
    const char* suffix;
    bool tamper_signature;
    bool queued;
  };
  // Time passes between signing and checking, which shrinks a lead and adds to an age. The refused
  // lead therefore has 100 ms to spare at 5100, while -30100 can only get older.
  const Case cases[] = {
      {"fresh", 0, "", false, true},
      {"5000 ms ahead", 4990, "", false, true},  // a little slack for the clock moving on
      {"5001 ms ahead", 5100, "", false, false},
      {"older than 30 s", -30100, "", false, false},
      {"trailing newline", 0, "\n", false, true},
      {"trailing garbage", 0, " x", false, false},
      {"bad signature", 0, "", true, false},
  };
  for (const Case& c : cases) {
    // A new key for each case lets all of them use nonce 7 without one being a replay of another.
    Scout scout;
    u128 ts = static_cast<u128>(static_cast<int64_t>(now_ms()) + c.timestamp_offset_ms);
    std::string data = scout.envelope(7, ts) + c.suffix;
    // The key with its quotes, the colon and the opening quote take 17 characters, so +20 lands on
    // the fourth character of the signature. Flipping its low bit gives another hex digit or a
    // non-hex character ('f' becomes 'g'), and the envelope must be refused either way.
    if (c.tamper_signature) data[data.rfind("\"signature_hex\":\"") + 20] ^= 1;
    size_t before = queued_results();
    deliver(kWorkResultTopic, data);
    EXPECT_EQ(queued_results() - before, c.queued ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(logs_.count("dropping WorkResponse from blackholed scout peer"), 0u);
}

TEST_F(GossipTest, ReplayedWorkResultIsDroppedSilently) {
  Scout scout;
  std::string data = scout.envelope(1, now_ms());
  deliver(kWorkResultTopic, data);
  // Byte for byte the same envelope, so only its already recorded nonce can get it refused. It
  // stops before the "received" line, which is why that line is counted once.
  deliver(kWorkResultTopic, data);
  EXPECT_EQ(queued_results(), 1u);
  EXPECT_EQ(logs_.count("received WorkResponse via gossipsub"), 1u);
  auto line = logs_.with_message("received WorkResponse via gossipsub").front();
  EXPECT_NE(line.find("\"tokens\":3"), std::string::npos) << line;
}

TEST_F(GossipTest, BlackholedScoutsAreDroppedByEitherName) {
  struct Case {
    const char* name;
    bool blackhole_named_peer;
    bool blackhole_signer;
    bool expired;
    bool queued;
  };
  const Case cases[] = {
      {"named peer cooling down", true, false, false, false},
      {"signer cooling down, result names another peer", false, true, false, false},
      {"cooldown over", true, true, true, true},
  };
  for (const Case& c : cases) {
    Scout scout;
    // New names in each round keep the cooldowns set by earlier cases from affecting this one.
    std::string named = fresh_peer().to_base58();
    u128 until = c.expired ? now_ms() - 1 : now_ms() + 60000;
    if (c.blackhole_named_peer) blackhole(state_, named, until);
    if (c.blackhole_signer) blackhole(state_, scout.peer_id, until);
    logs_.clear();
    size_t before = queued_results();
    deliver(kWorkResultTopic, scout.envelope(1, now_ms(), std::nullopt, named));
    EXPECT_EQ(queued_results() - before, c.queued ? 1u : 0u) << c.name;
    EXPECT_EQ(logs_.count("dropping WorkResponse from blackholed scout peer"), c.queued ? 0u : 1u) << c.name;
    if (c.expired) {
      auto scouts = state_.scouts->try_lock().value();
      // Looking up a scout whose cooldown is over also resets the field, so the check made during
      // delivery changes the record.
      EXPECT_FALSE((*scouts)[named].cooldown_until_ms) << "the test clears an expired cooldown";
    }
  }
}

TEST_F(GossipTest, BlackholedEnvelopeKeepsItsNonceRecorded) {
  Scout scout;
  blackhole(state_, scout.peer_id, now_ms() + 60000);
  std::string data = scout.envelope(1, now_ms());
  deliver(kWorkResultTopic, data);
  // With the scout records gone, the blackhole check would let the envelope through, so the second
  // refusal must come from the nonce recorded on the first delivery.
  state_.scouts->try_lock().value()->clear();
  logs_.clear();
  deliver(kWorkResultTopic, data);
  EXPECT_EQ(queued_results(), 0u);
  EXPECT_EQ(logs_.count("dropping WorkResponse from blackholed scout peer"), 0u);
}

TEST_F(GossipTest, WorkResultLatencySamples) {
  struct Case {
    const char* name;
    std::optional<int64_t> age_ms;
    size_t bucket;  // 13 means no sample
  };
  // A negative age puts the creation time 3000 ms ahead of the clock, which is recorded as latency
  // 0 in the first bucket. An age of 60000 lands in the last one, index 12.
  const Case cases[] = {
      {"created in the future", -3000, 0},
      {"absent", std::nullopt, 13},
      {"well past 5 s", 60000, 12},
  };
  Scout scout;
  // One scout signs all the results, so each needs a new nonce to avoid being dropped as a replay.
  uint64_t nonce = 1;
  for (const Case& c : cases) {
    std::vector<uint64_t> before;
    // The histogram accumulates across cases, so the checks compare against counts taken just
    // before the delivery.
    for (size_t b = 0; b < 13; ++b) before.push_back(state_.latency_histogram->count(b));
    std::optional<u128> created;
    if (c.age_ms) created = static_cast<u128>(static_cast<int64_t>(now_ms()) - *c.age_ms);
    deliver(kWorkResultTopic, scout.envelope(nonce++, now_ms(), created));
    for (size_t b = 0; b < 13; ++b) {
      EXPECT_EQ(state_.latency_histogram->count(b) - before[b], b == c.bucket ? 1u : 0u) << c.name << " bucket " << b;
    }
  }
  // The result without a creation time is queued as well; it only leaves no latency sample.
  EXPECT_EQ(queued_results(), 3u);
}

TEST_F(GossipTest, WorkResultQueueKeepsTheNewest128) {
  Scout scout;
  // The creation time doubles as a serial number. The 129th push goes over the limit of 128 and
  // drops number 1, leaving 2 at the front and 129 at the back.
  for (uint64_t n = 1; n <= 129; ++n) deliver(kWorkResultTopic, scout.envelope(n, now_ms(), n));
  auto queue = state_.work_results->try_lock().value();
  ASSERT_EQ(queue->size(), 128u);
  EXPECT_EQ(queue->front().created_at_ms, u128{2});
  EXPECT_EQ(queue->back().created_at_ms, u128{129});
}

// One peer repeating a bad packet cannot flood the log: its lines stop at
// the per-site limit while the packets are still refused one by one.
TEST_F(GossipTest, AFloodOfBadLedgerPacketsStaysWithinTheLogLimit) {
  log::set_rate_limit(log::kDefaultLinesPerSite, log::kDefaultRateWindow);  // counts from here
  const p2p::PeerId flooder = fresh_peer();
  // The closing brace is missing, so every packet fails to decode and none reaches the ledger.
  for (int i = 0; i < 2000; ++i) deliver(kLedgerTxTopic, "{\"broken\":" + std::to_string(i), flooder);
  EXPECT_EQ(logs_.count("invalid ledger transaction packet; ignoring"), log::kDefaultLinesPerSite);
  EXPECT_EQ(state_.ledger->try_lock().value()->height(), 0u);
}

TEST_F(GossipTest, CreditTransactions) {
  node::NodeSigningKey payer = node::generate_signing_key();
  std::string from = node::wallet_address_from_key(payer);
  auto tx = ledger::ComputeCreditTx::new_signed(payer.seed, from, "bob", 5, "req", "step", 1, 1000).value();

  deliver(kLedgerTxTopic, ledger::to_gossip_json(tx));
  EXPECT_EQ(state_.ledger->try_lock().value()->height(), 1u);
  std::string wal_after_first = wal();
  EXPECT_NE(wal_after_first.find(tx.tx_id), std::string::npos);

  // The same transaction again: refused on its nonce, not written twice.
  deliver(kLedgerTxTopic, ledger::to_gossip_json(tx));
  // The repeat comes back from submit_tx as an error, so the handler returns before the WAL
  // append.
  EXPECT_EQ(logs_.count("failed to apply credit transaction"), 1u);
  EXPECT_EQ(wal(), wal_after_first);

  // A missing field is a decoding error that leaves the ledger alone.
  std::string broken = ledger::to_gossip_json(tx);
  // The 11 characters include the trailing comma, so what remains is well-formed JSON and the
  // refusal is due to the missing field alone.
  broken.replace(broken.find("\"amount\":5,"), 11, "");
  deliver(kLedgerTxTopic, broken);
  EXPECT_EQ(logs_.count("invalid ledger transaction packet; ignoring"), 1u);
  // A complete transaction followed by one extra character is refused too; the log count includes
  // the earlier failure.
  deliver(kLedgerTxTopic, ledger::to_gossip_json(tx) + "x");
  EXPECT_EQ(logs_.count("invalid ledger transaction packet; ignoring"), 2u);
  EXPECT_EQ(state_.ledger->try_lock().value()->height(), 1u);
}

TEST_F(GossipTest, LayerAnnouncementsMustComeFromTheAnnouncedPeer) {
  p2p::PeerId host = fresh_peer();
  u128 now = now_ms();
  network::LayerHostAnnouncement a{"m", 1, 4, host.to_base58(), now, now + 60000};
  struct Case {
    const char* name;
    std::optional<p2p::PeerId> source;
    size_t entries;
  };
  // The directory carries over from case to case and `entries` is its total size, so the two
  // refused deliveries come before the accepted one.
  const Case cases[] = {
      {"relayed for another peer", fresh_peer(), 0},
      {"no source", std::nullopt, 0},
      {"its own", host, 1},
  };
  for (const Case& c : cases) {
    deliver(kLayerAnnouncementsTopic, network::write_layer_announcement(a), c.source);
    EXPECT_EQ(state_.layer_hosts->try_lock().value()->size(), c.entries) << c.name;
  }
  // A later copy that differs only in expiry replaces the entry.
  a.expires_at_ms = now + 90000;
  deliver(kLayerAnnouncementsTopic, network::write_layer_announcement(a), host);
  {
    // The block releases the directory before the next delivery, whose handler has to lock it.
    auto hosts = state_.layer_hosts->try_lock().value();
    ASSERT_EQ(hosts->size(), 1u);
    EXPECT_EQ(hosts->entries_for_next_layer("m", 0).front()->expires_at_ms, now + 90000);
  }
  // One that has already expired is stored and pruned in the same step.
  network::LayerHostAnnouncement expired{"m", 5, 6, host.to_base58(), now, now};
  deliver(kLayerAnnouncementsTopic, network::write_layer_announcement(expired), host);
  EXPECT_EQ(state_.layer_hosts->try_lock().value()->size(), 1u);
  deliver(kLayerAnnouncementsTopic, "{]", host);
  EXPECT_EQ(logs_.count("invalid layer announcement packet; ignoring"), 1u);
}

TEST_F(GossipTest, TopicsWithoutAHandlerChangeNothing) {
  // The first two are topics the node subscribes to, but the dispatcher has no branch for them.
  // The payload is not valid JSON, so an attempt to decode it would fail.
  for (std::string_view topic : {kWorkTopic, kAuctionPromptTopic, std::string_view("other")}) {
    deliver(topic, "{]");
  }
  EXPECT_TRUE(network_.published.empty());
  EXPECT_EQ(queued_results(), 0u);
}

}  // namespace gossip_handling_test
}  // namespace kovra::events
