/*
 * Tests the sync rules: answers to head, range and hash probe requests, the pull request, and
 * applying a response to a state and its store. The answer tests build ledgers in memory with
 * ledger_of and call the functions directly. SyncApplyTest gives each test its own temporary
 * directory and captures log lines, so that the WAL's bytes and the warnings can be checked. The
 * last test passes requests and responses through their CBOR form.
 */
#include "ledger/sync/ledger_sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/hex.h"
#include "core/log.h"
#include "core/sha256.h"
#include "ledger/state/credit_tx_json.h"
#include "ledger/state/test_support.h"
#include "ledger/sync/segment_hashes.h"

namespace kovra::ledger {
namespace ledger_sync_test {

namespace fs = std::filesystem;
using testing::pay;
using testing::seed_a;
using testing::seed_b;

// Builds n payments from one wallet with nonces 1 to n and distinct request ids. A long step makes
// each transaction as large as a test needs.
LedgerState ledger_of(int n, const std::string& step = "step") {
  LedgerState s;
  for (int i = 1; i <= n; ++i) {
    auto tx = ComputeCreditTx::new_signed(seed_a(), testing::wallet_of(seed_a()), "w", 1,
                                          "r" + std::to_string(i), step, i, 0);
    EXPECT_TRUE(s.submit_tx(*tx).ok());
  }
  return s;
}

const RangeResponse& range_of(const LedgerSyncResponse& r) { return std::get<RangeResponse>(r.message); }

TEST(LedgerSync, HeadAndRangeAnswers) {
  LedgerState s = ledger_of(4200);
  EXPECT_EQ(std::get<HeadResponse>(answer_ledger_sync(s, {HeadRequest{}}).message).head, s.head());
  struct Case {
    uint64_t from, max;
    size_t count;
    uint64_t end;
    bool more;
  };
  // From 4100, heights 4100 to 4200 remain, which is 101 transactions. 5000 lies past the log, so
  // the page is empty and ends at 4999. From 0 is served like height 1 but echoed as 0.
  const Case cases[] = {
      {1, 0, 1, 1, true},          {1, 100000, 4096, 4096, true}, {4100, 512, 101, 4200, false},
      {5000, 10, 0, 4999, false},  {0, 3, 3, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "/" + std::to_string(c.max));
    auto page = range_of(answer_ledger_sync(s, {RangeRequest{c.from, c.max}}));
    EXPECT_EQ(page.from_height, c.from);
    EXPECT_EQ(page.txs.size(), c.count);
    EXPECT_EQ(page.end_height, c.end);
    EXPECT_EQ(page.has_more, c.more);
  }
}

TEST(LedgerSync, RangePagesStayUnderTheResponseLimit) {
  // 40 transactions of about 400 KiB each would encode to 16 MiB.
  LedgerState s = ledger_of(40, std::string(400 << 10, 's'));
  auto response = answer_ledger_sync(s, {RangeRequest{1, 4096}});
  const auto& page = range_of(response);
  size_t size = LedgerSyncResponse::write_cbor(response).size();
  EXPECT_LE(size, kMaxSyncResponseBytes);
  // A full page leaves less room than one more transaction needs, a little over 400 KiB; the 500
  // KiB allow for its other fields.
  EXPECT_GT(size, kMaxSyncResponseBytes - (500 << 10));  // filled, not cut short
  EXPECT_TRUE(page.has_more);
  EXPECT_EQ(page.end_height, page.txs.size());
  EXPECT_LT(page.txs.size(), 40u);
  auto next = range_of(answer_ledger_sync(s, {RangeRequest{page.end_height + 1, 4096}}));
  // tx_log counts from 0, so index end_height holds height end_height + 1. The next page therefore
  // starts right after this one.
  EXPECT_EQ(next.txs.front(), s.tx_log()[page.end_height]);
}

TEST(LedgerSync, HashProbes) {
  LedgerState s = ledger_of(130);
  auto probe = [&](uint64_t from, uint64_t to) {
    return std::get<HashProbeResponse>(answer_ledger_sync(s, {HashProbe{from, to}}).message);
  };
  auto r = probe(1, 1000);
  EXPECT_EQ(r.from_height, 1u);
  EXPECT_EQ(r.to_height, 1000u);
  // 130 transactions in runs of 64 make 64 + 64 + 2.
  ASSERT_EQ(r.segment_hashes.size(), 3u);
  std::string last;
  for (size_t i = 128; i < 130; ++i) last += canonical_json(s.tx_log()[i]);
  EXPECT_EQ(r.segment_hashes[2], sha256_hex(last));
  // A reversed range is no error: it gets no digests, and its heights come back as sent.
  auto empty = probe(65, 64);
  EXPECT_TRUE(empty.segment_hashes.empty());
  EXPECT_EQ(empty.from_height, 65u);
  EXPECT_EQ(empty.to_height, 64u);
  // Called directly because the answer path fixes the segment size at 64.
  EXPECT_TRUE(compute_segment_hashes(s.tx_log(), 1, 1000, 0).empty());
  EXPECT_EQ(compute_segment_hashes(s.tx_log(), 0, 64, 64), compute_segment_hashes(s.tx_log(), 1, 64, 64));
  EXPECT_EQ(compute_segment_hashes(s.tx_log(), 1, 1000, 64, 2).size(), 2u);
}

TEST(LedgerSync, PullRequest) {
  EXPECT_EQ(ledger_pull_request(0), (LedgerSyncRequest{RangeRequest{1, 512}}));
  EXPECT_EQ(ledger_pull_request(UINT64_MAX), (LedgerSyncRequest{RangeRequest{UINT64_MAX, 512}}));
}

class SyncApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/ledger-sync-XXXXXX";
    dir_ = mkdtemp(tmpl);
    log::set_sink([this](std::string_view line) { logs_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be cleared before the fixture is destroyed.
    log::set_sink({});
    fs::remove_all(dir_);
  }
  std::string wal() const {
    std::ifstream in(dir_ / "ledger.wal", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::vector<std::string> logs_;
};

TEST_F(SyncApplyTest, AppliesAndPersistsOnlyWhatValidates) {
  LedgerStore store(dir_);
  LedgerState state = *store.load();
  ComputeCreditTx first = pay(seed_a(), "w", 1, 1, "a");
  ComputeCreditTx forged = pay(seed_a(), "w", 1, 2, "b");
  // Changed after signing, so the signature no longer matches.
  forged.amount = 50;
  ComputeCreditTx third = pay(seed_b(), "w", 1, 1, "c");
  ComputeCreditTx reused_id = pay(seed_a(), "w", 1, 3, "d");
  reused_id.tx_id = first.tx_id;
  // Signed again so that a stale signature is not what gets it refused.
  reused_id = testing::resign(seed_a(), reused_id);
  // first and third apply. The forged one, the reused id and the repeat of first do not, hence 2
  // applied and 3 rejected.
  LedgerSyncResponse page{RangeResponse{1, 4, false, {first, forged, third, reused_id, first}}};
  SyncApplyReport report = apply_ledger_sync_response(state, store, "peer-1", page);
  EXPECT_EQ(report.applied, 2u);
  EXPECT_EQ(report.rejected, 3u);
  EXPECT_TRUE(report.persisted);
  EXPECT_EQ(state.height(), 2u);
  EXPECT_EQ(wal(), canonical_json(first) + "\n" + canonical_json(third) + "\n");
  // A second store loading the same directory must reach the same head, which shows that disk and
  // memory agree.
  EXPECT_EQ(LedgerStore(dir_).load()->head(), state.head());
  // Other responses change nothing.
  apply_ledger_sync_response(state, store, "peer-1", {HeadResponse{}});
  apply_ledger_sync_response(state, store, "peer-1", {SyncError{"x"}});
  EXPECT_EQ(state.height(), 2u);
}

TEST_F(SyncApplyTest, UnwritableLogWarnsPerTransactionAndKeepsThemApplied) {
  // A directory in the WAL's place makes the append fail even for root, which file permissions
  // would not.
  fs::create_directory(dir_ / "ledger.wal");
  LedgerStore store(dir_);
  LedgerState state;
  LedgerSyncResponse page{RangeResponse{1, 2, false, {pay(seed_a(), "w", 1, 1), pay(seed_a(), "w", 1, 2, "q")}}};
  SyncApplyReport report = apply_ledger_sync_response(state, store, "peer-9", page);
  EXPECT_FALSE(report.persisted);
  EXPECT_EQ(state.height(), 2u);
  int warnings = 0;
  for (const auto& l : logs_) {
    if (l.find("failed to persist synced ledger tx") != std::string::npos &&
        l.find("\"peer\":\"peer-9\"") != std::string::npos)
      ++warnings;
  }
  EXPECT_EQ(warnings, 2);
}

// Two nodes converge through the wire form alone.
TEST_F(SyncApplyTest, LaggingNodeCatchesUpOverTheWire) {
  LedgerState ahead = ledger_of(1300);
  LedgerStore store(dir_);
  LedgerState behind = *store.load();
  // At 512 per pull the node reaches 512, 1024 and then 1300. The bound of 10 turns a stall into a
  // failed check instead of an endless loop.
  for (int tick = 0; tick < 10 && behind.height() < ahead.height(); ++tick) {
    auto request = LedgerSyncRequest::read_cbor(LedgerSyncRequest::write_cbor(ledger_pull_request(behind.height())));
    ASSERT_TRUE(request.ok());
    auto response = LedgerSyncResponse::read_cbor(LedgerSyncResponse::write_cbor(answer_ledger_sync(ahead, *request)));
    ASSERT_TRUE(response.ok()) << response.error().message();
    apply_ledger_sync_response(behind, store, "p", *response);
  }
  EXPECT_EQ(behind.head(), ahead.head());
  EXPECT_EQ(LedgerStore(dir_).load()->head(), ahead.head());
}

}  // namespace ledger_sync_test
}  // namespace kovra::ledger
