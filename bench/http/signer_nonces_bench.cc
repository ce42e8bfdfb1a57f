// The signed routes' nonce table at its cap: the memory it holds when full
// (resident bytes, measured) and the cost of an admission, of a signer it
// holds and of a new one that takes the place of the signer used longest ago.
//
//   signer_nonces_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
