// The signed routes' nonce table at its cap: the memory it holds when full
// (resident bytes, measured) and the cost of an admission, of a signer it
// holds and of a new one that takes the place of the signer used longest ago.
// Beside it, the window of signature checks the failure-rate alert keeps,
// at its bound of one entry for each millisecond of its minute: the heap
// bytes it holds and the cost of a check there; and the latency-spike
// detector's cost per sample (every signed report and draft brings one)
// with its 1,000 samples held, against sorting a copy of them as it once
// did.
//
//   signer_nonces_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "metrics/alerts.h"
#include "node/signer_nonces.h"
#include "process_memory.h"

namespace {

using kovra::node::SignerNonceTable;

constexpr kovra::u128 kNow = 1'700'000'000'000;

// A 64-digit hex text unique to i, as a verified key is: i itself, then
// digits of a mix of it.
std::string key_text(uint64_t i) {
  static const char* kDigits = "0123456789abcdef";
  std::string out(64, '0');
  uint64_t x = i;
  for (int k = 0; k < 64; ++k) {
    if (k % 16 == 0 && k > 0) x = (x ^ (x >> 31)) * 0xbf58476d1ce4e5b9ull + 0x9e3779b97f4a7c15ull;
    out[k] = kDigits[(x >> (4 * (k % 16))) & 15];
  }
  return out;
}

using kovra::bench::resident_bytes;

void BM_FillToCap(benchmark::State& state) {
  for (auto _ : state) {
    const uint64_t before = resident_bytes();
    SignerNonceTable table;
    for (uint64_t i = 0; i < table.capacity(); ++i) {
      if (!table.check_and_record(key_text(i), 1, kNow, kNow)) state.SkipWithError("refused while filling");
    }
    const uint64_t held = resident_bytes() - before;
    state.counters["signers"] = static_cast<double>(table.size());
    state.counters["resident_mib"] = static_cast<double>(held) / 1048576.0;
    state.counters["bytes_per_signer"] = static_cast<double>(held) / static_cast<double>(table.size());
    state.counters["stated_bytes_per_signer"] = static_cast<double>(table.bytes_per_signer());
    std::printf("nonce table full: %zu signers, %.1f MiB resident, %.0f bytes a signer (%zu by its layout)\n",
                table.size(), held / 1048576.0, static_cast<double>(held) / table.size(), table.bytes_per_signer());
  }
}
BENCHMARK(BM_FillToCap)->Iterations(1)->Unit(benchmark::kMillisecond);

// At the cap: a new signer each time (one forgotten each time), or a signer
// the table holds with its next nonce.
void BM_AdmitAtCap(benchmark::State& state) {
  const bool new_signers = state.range(0) != 0;
  SignerNonceTable table;
  uint64_t i = 0;
  kovra::u128 now = kNow;
  for (; i < table.capacity(); ++i) table.check_and_record(key_text(i), 1, now, now);
  std::vector<std::string> held;
  for (uint64_t k = 0; k < 1024; ++k) held.push_back(key_text(i - 1 - k));
  uint64_t nonce = 1;
  for (auto _ : state) {
    now += 1;
    if (new_signers) {
      benchmark::DoNotOptimize(table.check_and_record(key_text(i++), 1, now, now));
    } else {
      benchmark::DoNotOptimize(table.check_and_record(held[nonce % held.size()], 1 + nonce, now, now));
      ++nonce;
    }
  }
  state.counters["signers"] = static_cast<double>(table.size());
}
BENCHMARK(BM_AdmitAtCap)->Arg(1)->Arg(0)->ArgNames({"new_signer"});

// Three checks in every millisecond of a whole window (60,001 of them, both
// ends counted), one failing in twenty-five: the window at the most entries it
// keeps, whatever the rate. Then a check a millisecond on, at that bound.
void BM_SignatureWindowFull(benchmark::State& state) {
  for (auto _ : state) {
    kovra::u128 now = kNow;
    kovra::metrics::AlertManager alerts([&now] { return now; });
    const size_t heap_before = mallinfo2().uordblks;
    const uint64_t resident_before = resident_bytes();
    const kovra::u128 window = alerts.signature.window_ms;
    // The failing check is each twenty-fifth, never enough to raise an
    // alert, so that only the window is measured.
    uint64_t checks = 0;
    for (kovra::u128 ms = 0; ms <= window; ++ms, ++now) {
      for (int c = 0; c < 3; ++c) benchmark::DoNotOptimize(alerts.record_signature_check(++checks % 25 != 0));
    }
    const size_t entries = alerts.signature.events.size();
    const size_t heap = mallinfo2().uordblks - heap_before;
    const uint64_t resident = resident_bytes() - resident_before;
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int kChecks = 100'000;
    for (int i = 0; i < kChecks; ++i, ++now) benchmark::DoNotOptimize(alerts.record_signature_check(++checks % 25 != 0));
    const double check_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kChecks;
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["heap_mib"] = static_cast<double>(heap) / 1048576.0;
    state.counters["resident_mib"] = static_cast<double>(resident) / 1048576.0;
    state.counters["check_ns"] = check_ns;
    std::printf("signature-failure window full: %zu entries of %zu bytes, %.2f MiB of heap (%.0f bytes an entry), "
                "%.2f MiB resident; a check at the bound %.0f ns\n",
                entries, sizeof(kovra::metrics::SignatureFailureDetector::Millisecond), heap / 1048576.0,
                static_cast<double>(heap) / static_cast<double>(entries), resident / 1048576.0, check_ns);
  }
}
BENCHMARK(BM_SignatureWindowFull)->Iterations(1)->Unit(benchmark::kMillisecond);

// One latency sample with the window full (1,000 samples of a few
// hundred distinct values, as reported latencies are).
void BM_LatencySampleAtBound(benchmark::State& state) {
  const bool sort_copy = state.range(0) != 0;
  kovra::metrics::LatencySpikeDetector detector;
  uint64_t x = 88172645463325252ull;
  const auto next_latency = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return 20 + x % 300;
  };
  for (size_t i = 0; i < detector.max_samples; ++i) (void)detector.observe(next_latency(), kNow);
  for (auto _ : state) {
    if (sort_copy) {
      // The p95 as it was once found: the samples copied and sorted.
      detector.samples.push_back(next_latency());
      detector.samples.pop_front();
      std::vector<uint64_t> sorted(detector.samples.begin(), detector.samples.end());
      std::sort(sorted.begin(), sorted.end());
      const double n = static_cast<double>(sorted.size());
      benchmark::DoNotOptimize(sorted[static_cast<size_t>(std::max(std::min(std::ceil(0.95 * n), n) - 1.0, 0.0))]);
    } else {
      benchmark::DoNotOptimize(detector.observe(next_latency(), kNow));
    }
  }
}
BENCHMARK(BM_LatencySampleAtBound)->Arg(0)->Arg(1)->ArgNames({"sort_copy"});

}  // namespace

BENCHMARK_MAIN();
