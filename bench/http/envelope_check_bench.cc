// The check every signed route makes of its envelope (the signer's key, the
// payload hash, the signature), for a signed report as the nodes send one
// and for envelopes that fail each check in turn; every signed request a
// flood sends pays it on a thread of the control server.
//
//   envelope_check_bench
#include <benchmark/benchmark.h>

#include <string>

#include "core/ed25519.h"
#include "core/hex.h"
#include "node/envelope_check.h"

namespace {

using namespace kovra::node;

constexpr std::string_view kPayload = R"({"node_pubkey":"ab","role":"worker","tokens_per_s":12.5})";

struct Envelope {
  std::string signer, hash, signature;
  uint64_t nonce = 7;
  kovra::u128 timestamp_ms = 1'700'000'000'000;
  EnvelopeFields fields() const { return {signer, nonce, timestamp_ms, hash, signature}; }
};

Envelope signed_envelope() {
  const kovra::ed25519::Seed seed = kovra::ed25519::random_seed();
  Envelope e;
  e.signer = kovra::hex_encode(kovra::ed25519::public_key_from_seed(seed));
  e.hash = payload_hash_hex_of(kPayload);
  e.signature = kovra::hex_encode(
      kovra::ed25519::sign(seed, signing_message(e.signer, e.nonce, e.timestamp_ms, e.hash)));
  return e;
}

// Arg 0: valid; 1: signature of another message; 2: payload hash wrong;
// 3: signer off the curve.
void BM_CheckEnvelope(benchmark::State& state) {
  Envelope e = signed_envelope();
  if (state.range(0) == 1) e.nonce += 1;
  if (state.range(0) == 2) e.hash[0] = e.hash[0] == '0' ? '1' : '0';
  if (state.range(0) == 3) e.signer = "02" + std::string(62, '0');
  const auto want = check_envelope(e.fields(), kPayload);
  for (auto _ : state) {
    auto verdict = check_envelope(e.fields(), kPayload);
    if (verdict != want) state.SkipWithError("verdict changed between calls");
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_CheckEnvelope)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->ArgNames({"failing"});

}  // namespace

BENCHMARK_MAIN();
