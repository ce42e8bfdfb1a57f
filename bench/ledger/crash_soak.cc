// The crash drill of the test suite, run long: thousands of writers killed
// at random points. Arguments: [rounds] [directory].

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ledger/testing/crash_drill.h"

namespace {

// Runs one long crash drill as a benchmark: main puts the round count and directory in these
// globals, since the benchmark function receives only its state.
uint64_t g_rounds = 3000;
std::string g_dir;

void BM_CrashSoak(benchmark::State& state) {
  for (auto _ : state) {
    auto report = kovra::ledger::testing::run_crash_drill(g_dir, g_rounds, 25, 99);
    if (!report.ok()) {
      state.SkipWithError(report.error().message().c_str());
      break;
    }
    state.counters["rounds"] = static_cast<double>(report->rounds);
    state.counters["reported"] = static_cast<double>(report->reported);
  }
  // Reached after a failed drill too, and removes a directory named on the command line as well.
  std::filesystem::remove_all(g_dir);
}
BENCHMARK(BM_CrashSoak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken its own flags out of argv, so argv[1] is the round count; text
  // without leading digits gives 0.
  if (argc > 1) g_rounds = std::strtoull(argv[1], nullptr, 10);
  g_dir = argc > 2 ? argv[2] : "/tmp/ledger-crash-soak-" + std::to_string(::getpid());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
