// The ledger's hot paths against their natural bounds, in one run:
//  - applying signed transactions vs the raw Ed25519 verify rate of the same
//    library (validation is one verify plus bookkeeping, so the goal is at
//    least 0.8 of that bound);
//  - loading a WAL of 100,000 transactions;
//  - computing the head over 100,000 wallets.
// The ratios are printed after the table.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/ed25519.h"
#include "core/hex.h"
#include "ledger/state/ledger_store.h"

namespace {

using namespace kovra;
using namespace kovra::ledger;

ed25519::Seed bench_seed() {
  ed25519::Seed s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 7 + 1);
  return s;
}

// 100,000 payments from one signer, each to a wallet of its own.
const std::vector<ComputeCreditTx>& payments() {
  static const std::vector<ComputeCreditTx> txs = [] {
    std::vector<ComputeCreditTx> out;
    ed25519::Seed seed = bench_seed();
    std::string from = wallet_address(ed25519::public_key_from_seed(seed));
    for (uint64_t i = 1; i <= 100000; ++i) {
      out.push_back(*ComputeCreditTx::new_signed(seed, from, "wallet-" + std::to_string(i * 7919 % 1000003),
                                                 1 + static_cast<int64_t>(i % 9),
                                                 "req-" + std::to_string(i), "step-1", i,
                                                 1734230400000 + i));
    }
    return out;
  }();
  return txs;
}

void BM_RawVerify(benchmark::State& state) {
  const auto& txs = payments();
  std::vector<std::string> msgs;
  std::vector<ed25519::Signature> sigs;
  for (size_t i = 0; i < 1024; ++i) {
    msgs.push_back(ComputeCreditTx::signing_message(txs[i]));
    auto b = *hex_decode(txs[i].signature_hex);
    ed25519::Signature s;
    std::copy(b.begin(), b.end(), s.begin());
    sigs.push_back(s);
  }
  ed25519::PublicKey key = ed25519::public_key_from_seed(bench_seed());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ed25519::verify(key, msgs[i & 1023], sigs[i & 1023]));
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_RawVerify);

void BM_ApplyTx(benchmark::State& state) {
  const auto& txs = payments();
  LedgerState ledger;
  size_t i = 0;
  for (auto _ : state) {
    if (i == txs.size()) {
      state.PauseTiming();
      ledger = LedgerState();
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(ledger.submit_tx(txs[i]));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyTx);

void BM_ReplayWal100k(benchmark::State& state) {
  std::filesystem::path dir = "/tmp/ledger-bench-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    LedgerStore store(dir);
    LedgerState ledger;
    for (const auto& tx : payments()) (void)ledger.submit_tx(tx);
    if (!store.append_wal_batch(payments(), ledger.head()).ok()) state.SkipWithError("append failed");
  }
  for (auto _ : state) {
    auto loaded = LedgerStore(dir).load();
    if (!loaded.ok() || loaded->height() != 100000) state.SkipWithError("replay failed");
  }
  state.SetItemsProcessed(state.iterations() * 100000);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReplayWal100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Head100kWallets(benchmark::State& state) {
  LedgerState ledger;
  for (const auto& tx : payments()) (void)ledger.submit_tx(tx);
  for (auto _ : state) benchmark::DoNotOptimize(ledger.head());
  state.counters["wallets"] = static_cast<double>(ledger.balances().size());
}
BENCHMARK(BM_Head100kWallets)->Unit(benchmark::kMillisecond);

// Remembers each benchmark's rate so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
      // Per iteration, in the benchmark's own unit.
      real_time[r.benchmark_name()] = r.GetAdjustedRealTime();
      cpu_time[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> real_time;
  std::map<std::string, double> cpu_time;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  payments();  // sign outside the timed runs
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Rates are per CPU second, so a busy machine shifts both sides of a
  // ratio alike.
  auto& r = reporter.rates;
  const std::string replay = "BM_ReplayWal100k/iterations:3";
  if (r.count("BM_RawVerify") && r.count("BM_ApplyTx")) {
    std::printf("raw verify: %.0f/s, apply: %.0f tx/s; apply / verify: %.3f (goal >= 0.8)\n", r["BM_RawVerify"],
                r["BM_ApplyTx"], r["BM_ApplyTx"] / r["BM_RawVerify"]);
  }
  if (r.count("BM_RawVerify") && r.count(replay)) {
    std::printf("replay of 100000 transactions: %.2f s CPU (%.2f s wall), %.0f tx/s; replay / verify: %.3f\n",
                reporter.cpu_time[replay] / 1000.0, reporter.real_time[replay] / 1000.0, r[replay],
                r[replay] / r["BM_RawVerify"]);
  }
  if (reporter.cpu_time.count("BM_Head100kWallets")) {
    std::printf("head over 100001 wallets: %.2f ms CPU (%.2f ms wall)\n", reporter.cpu_time["BM_Head100kWallets"],
                reporter.real_time["BM_Head100kWallets"]);
  }
  benchmark::Shutdown();
  return 0;
}
