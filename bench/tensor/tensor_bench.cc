// Throughput of the tensor frame and of the keystream obfuscation, with
// OpenSSL's raw SHA-256 measured in the same run as the reference: the
// keystream costs one SHA-256 compression per 32 bytes, so the
// "sha256_compress_bound" figure is the ceiling and the final line prints
// how close the obfuscation comes to it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdio>
#include <map>
#include <string>

#include "network/obfuscation.h"
#include "network/tensor_wire.h"

namespace {

using namespace kovra::network;

std::vector<uint8_t> bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

TensorWireFrame frame(size_t payload) {
  return {"layers.12.mlp.out", {1, 64, static_cast<uint32_t>(payload / 128)}, bytes(payload), 1};
}

void BM_FrameEncode(benchmark::State& state) {
  auto f = frame(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = encode_tensor_wire(f);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameEncode)->Arg(4096)->Arg(1 << 20);

void BM_FrameDecode(benchmark::State& state) {
  auto encoded = encode_tensor_wire(frame(static_cast<size_t>(state.range(0)))).value();
  for (auto _ : state) {
    auto f = decode_tensor_wire(encoded);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameDecode)->Arg(4096)->Arg(1 << 20);

void BM_FrameChunkText(benchmark::State& state) {
  auto encoded = encode_tensor_wire(frame(static_cast<size_t>(state.range(0)))).value();
  for (auto _ : state) {
    auto text = tensor_wire_chunk_text(encoded);
    auto back = decode_tensor_wire_chunk_text(text);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameChunkText)->Arg(1 << 20);

void BM_Obfuscate(benchmark::State& state) {
  auto key = bytes(static_cast<size_t>(state.range(1)));
  ObfuscationNonce nonce{};
  auto data = bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = obfuscate_tensor_bytes(key, nonce, data);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Session keys are 32 bytes; 50 bytes needs two compressions per block.
BENCHMARK(BM_Obfuscate)->Args({1 << 20, 32})->Args({1 << 20, 50});

// Reference 1: one-shot SHA-256 of a 48-byte message through the raw calls,
// counted as the 32 keystream bytes each hash yields.
void BM_Sha256RawMessages(benchmark::State& state) {
  uint8_t msg[48] = {1};
  uint8_t out[32];
  const int64_t blocks = state.range(0) / 32;
  for (auto _ : state) {
    for (int64_t i = 0; i < blocks; ++i) {
      msg[44] = static_cast<uint8_t>(i);
      SHA256_CTX ctx;
      SHA256_Init(&ctx);
      SHA256_Update(&ctx, msg, sizeof msg);
      SHA256_Final(out, &ctx);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blocks * 32);
}
BENCHMARK(BM_Sha256RawMessages)->Arg(1 << 20);

// Reference 2: the bare compression function, one per 32 keystream bytes;
// no keystream built on SHA-256 can beat this.
void BM_Sha256CompressBound(benchmark::State& state) {
  uint8_t block[64] = {1};
  const int64_t blocks = state.range(0) / 32;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  for (auto _ : state) {
    for (int64_t i = 0; i < blocks; ++i) {
      block[44] = static_cast<uint8_t>(i);
      SHA256_Transform(&ctx, block);
    }
    benchmark::DoNotOptimize(ctx.h[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blocks * 32);
}
BENCHMARK(BM_Sha256CompressBound)->Arg(1 << 20);

// Keeps the bytes-per-second figures so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const std::string& name) {
    auto it = reporter.rates.find(name);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  const double obf = rate("BM_Obfuscate/1048576/32");
  const double bound = rate("BM_Sha256CompressBound/1048576");
  const double raw = rate("BM_Sha256RawMessages/1048576");
  if (obf > 0 && bound > 0 && raw > 0) {
    std::printf("obfuscation (32-byte key): %.1f MB/s = %.2f x compression bound (%.1f MB/s), "
                "%.2f x raw one-shot SHA-256 (%.1f MB/s)\n",
                obf / 1e6, obf / bound, bound / 1e6, obf / raw, raw / 1e6);
  }
  benchmark::Shutdown();
  return 0;
}
