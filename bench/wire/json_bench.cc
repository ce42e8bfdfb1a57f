// Reads and writes a typical signed envelope and a 64 KiB document with the
// node's JSON engine, and parses/dumps the same bytes with nlohmann-json in
// the same run as the reference.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "wire/chat_request.h"
#include "wire/private_mesh_requests.h"
#include "codec/json/record.h"
#include "wire/registry_payloads.h"
#include "wire/signed_envelope.h"
#include "wire/work.h"

namespace {

using namespace kovra;

// The static string is built once, so the benchmarks can hold the reference and its construction
// stays out of their loops.
const std::string& envelope_bytes() {
  static const std::string s =
      R"({"envelope": {"signer_pubkey_hex": "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29", "nonce": 1734230400123, "timestamp_ms": 1734230400123, "payload": {"node_pubkey": "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29", "role": "scout", "queue_depth": 3, "node_latency_ms": 42, "uptime_seconds": 3600, "timestamp_ms": 1734230400120}, "payload_hash_hex": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "signature_hex": "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"}})";
  return s;
}

// Grows a chat request message by message until its compact form reaches 64 KiB. Each message
// holds four copies of a 65-byte line, 260 bytes, whose quotes, newline and two-byte character
// make the string handling do more than a plain copy.
const std::string& large_bytes() {
  static const std::string s = [] {
    wire::ChatRequest req;
    req.model = "kovra-1b";
    req.max_tokens = 256;
    std::string content;
    for (int i = 0; i < 4; ++i) content += "The quick brown fox jumps over the lazy dog, \"quoted\" and caf\xC3\xA9.\n";
    while (true) {
      // The size is read before the push, so message 0 is "user", message 1 "assistant", and so on
      // in turn.
      req.messages.push_back({req.messages.size() % 2 ? "assistant" : "user", content});
      // The whole request is written again on every pass, which is affordable because it happens
      // once. The result passes 65,536 bytes by less than one message.
      std::string bytes = json::write_json_compact(req);
      if (bytes.size() >= 64 * 1024) return bytes;
    }
  }();
  return s;
}

using EnvelopeBody = wire::SignedRequest<wire::NodeMetricReport>;

// Fills a typed record, while the nlohmann counterpart builds a generic tree, so the two times
// cover different work on the same bytes.
void BM_Envelope_Read_Kovra(benchmark::State& st) {
  const std::string& in = envelope_bytes();
  for (auto _ : st) {
    auto r = json::read_json_body<EnvelopeBody>(in);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
void BM_Envelope_Read_Nlohmann(benchmark::State& st) {
  const std::string& in = envelope_bytes();
  for (auto _ : st) {
    auto j = nlohmann::json::parse(in);
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
void BM_Envelope_Write_Kovra(benchmark::State& st) {
  // Read once before the loop so that only writing is timed; the sample must stay readable as
  // EnvelopeBody, because the result is dereferenced directly.
  auto rec = *json::read_json_body<EnvelopeBody>(envelope_bytes());
  for (auto _ : st) {
    std::string out = json::write_json_compact(rec);
    benchmark::DoNotOptimize(out);
  }
}
void BM_Envelope_Write_Nlohmann(benchmark::State& st) {
  // nlohmann's default object keeps its keys sorted, so the dump can order members differently
  // from the input.
  auto j = nlohmann::json::parse(envelope_bytes());
  for (auto _ : st) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
}
void BM_Large_Read_Kovra(benchmark::State& st) {
  const std::string& in = large_bytes();
  for (auto _ : st) {
    auto r = json::read_json_body<wire::ChatRequest>(in);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
// Walks the document without filling a record; the gap to BM_Large_Read_Kovra shows what building
// the request costs.
void BM_Large_Skip_Kovra(benchmark::State& st) {
  const std::string& in = large_bytes();
  for (auto _ : st) {
    // A reader moves through its input as it goes, so each iteration needs a new one.
    json::JsonReader r(in, false);
    bool ok = r.skip_value();
    benchmark::DoNotOptimize(ok);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
// A 2 MB body whose list of short peer ids is far past its element bound,
// as a hostile caller sends it: read, refused once the rest is skipped.
void BM_OverBoundList_Read_Kovra(benchmark::State& st) {
  // The library may call this function several times while it settles on an iteration count; the
  // static keeps the 2 MB body from being rebuilt.
  static const std::string in = [] {
    std::string body = R"({"api_key":"k","connected_peers":[)";
    // Ids run from 0 to 99999 and then repeat, and only the first has no comma before it. Reaching
    // 2,000,000 bytes takes about 254,000 entries.
    for (std::size_t i = 0; body.size() < 2'000'000; ++i) body += (i ? ",\"" : "\"") + std::to_string(i % 100000) + "\"";
    return body + "]}";
  }();
  for (auto _ : st) {
    // The outcome is not examined, so a change to the list's bound would alter what is timed
    // without any error here.
    auto r = json::read_json_body<wire::PrivateMeshRouteRequest>(in);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
void BM_Large_Read_Nlohmann(benchmark::State& st) {
  const std::string& in = large_bytes();
  for (auto _ : st) {
    auto j = nlohmann::json::parse(in);
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
void BM_Large_Write_Kovra(benchmark::State& st) {
  auto rec = *json::read_json_body<wire::ChatRequest>(large_bytes());
  for (auto _ : st) {
    std::string out = json::write_json_compact(rec);
    benchmark::DoNotOptimize(out);
  }
  // Counts the input's size, not the output's; the nlohmann version does the same, which keeps the
  // two rates comparable.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * large_bytes().size()));
}
void BM_Large_Write_Nlohmann(benchmark::State& st) {
  auto j = nlohmann::json::parse(large_bytes());
  for (auto _ : st) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * large_bytes().size()));
}

// Registration order is the order in which the benchmarks run and are listed.
BENCHMARK(BM_Envelope_Read_Kovra);
BENCHMARK(BM_OverBoundList_Read_Kovra);
BENCHMARK(BM_Envelope_Read_Nlohmann);
BENCHMARK(BM_Envelope_Write_Kovra);
BENCHMARK(BM_Envelope_Write_Nlohmann);
BENCHMARK(BM_Large_Read_Kovra);
BENCHMARK(BM_Large_Skip_Kovra);
BENCHMARK(BM_Large_Read_Nlohmann);
BENCHMARK(BM_Large_Write_Kovra);
BENCHMARK(BM_Large_Write_Nlohmann);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace; it also handles flags such as
// --benchmark_filter.
BENCHMARK_MAIN();
