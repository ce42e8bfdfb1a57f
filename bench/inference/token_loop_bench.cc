// Token loop overhead: greedy generation through the node's engine binding
// (generate_greedy: the engine object's reused logits buffer, handed to the
// engine zero-filled every step, the argmax, the piece as UTF-8-checked
// text, the sink) against the tightest loop over the stand-in engine's own
// entry points (one reused buffer never cleared, the same argmax, the raw
// piece bytes). Both run the same scripted model in the same process; the
// goal is that the node's loop costs at most 5 % more time per token than
// the direct one.
//
//   build/release/bench/inference/inference_token_loop_bench

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "inference/chat_prompt.h"
#include "inference/generation.h"
#include "inference/kovra_engine.h"
#include "kovra_engine.h"

namespace {

using namespace kovra::inference;

constexpr uint32_t kTokensPerRun = 256;

// A model that never stops: every step's top token is 10 (" tok").
std::string write_model() {
  static std::string path;
  if (!path.empty()) return path;
  char dir[] = "/tmp/kovra-token-loop-XXXXXX";
  path = std::string(mkdtemp(dir)) + "/model.txt";
  std::ofstream(path) << "token 1 \"hello\"\ntoken 10 \" tok\"\nbos 128000\ndefault => 10:10\n";
  return path;
}

void BM_GenerateGreedy(benchmark::State& state) {
  const std::string model = write_model();
  EngineInitParams params;
  params.model_path = model.c_str();
  params.model_id = "bench";
  auto engine = load_engine_library(KOVRA_BENCH_ENGINE, params);
  if (!engine.ok()) {
    state.SkipWithError(engine.error().message().c_str());
    return;
  }
  size_t bytes = 0;
  const PieceSink sink = [&bytes](std::string_view piece) { bytes += piece.size(); };
  for (auto _ : state) {
    auto prompt = tokenize_prompt(engine.value(), "hello");  // starts a fresh context
    generate_greedy(engine.value(), prompt.value(), kTokensPerRun, sink);
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["piece_bytes_per_run"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTokensPerRun);
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kTokensPerRun,
                                                      benchmark::Counter::kIsRate);
}

struct Direct {
  void* lib = nullptr;
  void* handle = nullptr;
  decltype(&kovra_eval) eval = nullptr;
  decltype(&kovra_get_logits) logits = nullptr;
  decltype(&kovra_tokenize) tokenize = nullptr;
  decltype(&kovra_token_to_piece) piece = nullptr;
  decltype(&kovra_free) free_engine = nullptr;
};

void BM_DirectEntryPoints(benchmark::State& state) {
  const std::string model = write_model();
  Direct d;
  d.lib = dlopen(KOVRA_BENCH_ENGINE, RTLD_NOW | RTLD_LOCAL);
  if (d.lib == nullptr) {
    state.SkipWithError(dlerror());
    return;
  }
  auto init = reinterpret_cast<decltype(&kovra_init_ex)>(dlsym(d.lib, "kovra_init_ex"));
  d.eval = reinterpret_cast<decltype(d.eval)>(dlsym(d.lib, "kovra_eval"));
  d.logits = reinterpret_cast<decltype(d.logits)>(dlsym(d.lib, "kovra_get_logits"));
  d.tokenize = reinterpret_cast<decltype(d.tokenize)>(dlsym(d.lib, "kovra_tokenize"));
  d.piece = reinterpret_cast<decltype(d.piece)>(dlsym(d.lib, "kovra_token_to_piece"));
  d.free_engine = reinterpret_cast<decltype(d.free_engine)>(dlsym(d.lib, "kovra_free"));
  KovraEngineInitParams params{model.c_str(), 0, -1, "bench", 0};
  d.handle = init(&params);
  std::vector<float> logits(kLogitsCapacity);
  int32_t prompt[16];
  char piece[128];
  size_t bytes = 0;
  for (auto _ : state) {
    const int32_t n = d.tokenize(d.handle, "hello", prompt, 16);
    const int32_t start = n > 0 && prompt[0] == 128000 ? 1 : 0;
    d.eval(d.handle, prompt + start, static_cast<uint32_t>(n - start));
    for (uint32_t step = 0; step < kTokensPerRun; ++step) {
      const int32_t got = d.logits(d.handle, logits.data(), kLogitsCapacity);
      if (got <= 0) break;
      float best = -std::numeric_limits<float>::infinity();
      int32_t id = 0;
      const auto count = static_cast<size_t>(std::min<int32_t>(got, static_cast<int32_t>(kLogitsCapacity)));
      for (size_t i = 0; i < count; ++i) {
        if (logits[i] > best) {
          best = logits[i];
          id = static_cast<int32_t>(i);
        }
      }
      if (id == 128001 || id == 128009) break;
      const int32_t len = d.piece(d.handle, id, piece, sizeof piece);
      bytes += static_cast<size_t>(len > 0 ? len : 0);
      if (d.eval(d.handle, &id, 1) < 0) break;
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["piece_bytes_per_run"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  d.free_engine(d.handle);
  dlclose(d.lib);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTokensPerRun);
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kTokensPerRun,
                                                      benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DirectEntryPoints)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GenerateGreedy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
