// What one crafted control RPC costs the event loop: decoding its frame,
// the router's work on it and encoding what the router answers, for the
// RPCs of the hostile soak's gossip control flood and for the worst ones a
// peer can fit in one frame. The node beside it follows one topic, has
// 250,000 ids in its seen cache (a minute of a flood of unique messages)
// and a fresh peer identity sends each RPC, as the flood's rounds do.
//
// Counters: ms_whole (all the work the RPC causes, over as many turns as
// it takes), ms_longest_turn (the longest stretch of it done without
// giving the event loop back), turns, ms_longest_decode (the longest
// decoding of the frame alone: part of the first turn for a frame of up
// to 64 KiB, on the node's decoder thread for a bigger one, as the node
// does).
//
// Run: build/release/bench/gossip/control_rpc_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench/gossip/distinct_texts.h"
#include "p2p/gossipsub/codec.h"
#include "p2p/gossipsub/router.h"

namespace {

using namespace kovra::p2p;
using Clock = std::chrono::steady_clock;

const std::string kTopic = "kovra-ledger-tx";

using kovra::bench::text_of;

struct Crafted {
  const char* name;
  std::function<gossipsub::pb::RPC(std::uint64_t base)> make;
};

// The flood's five RPCs, then the frames a peer packs fullest.
const std::vector<Crafted>& crafted() {
  static const std::vector<Crafted> kinds = {
      {"ihave_5000_ids_of_70",
       [](std::uint64_t base) {
         gossipsub::pb::RPC rpc;
         auto* ihave = rpc.mutable_control()->add_ihave();
         ihave->set_topic_id(kTopic);
         for (std::uint64_t k = 0; k < 5'000; ++k) ihave->add_message_ids(text_of(base + k, 70));
         return rpc;
       }},
      {"subscriptions_10000",
       [](std::uint64_t base) {
         gossipsub::pb::RPC rpc;
         for (std::uint64_t k = 0; k < 10'000; ++k) {
           auto* sub = rpc.add_subscriptions();
           sub->set_subscribe(true);
           sub->set_topic_id(text_of(base + k, 20));
         }
         return rpc;
       }},
      {"grafts_1000_of_1000_bytes",
       [](std::uint64_t base) {
         gossipsub::pb::RPC rpc;
         for (std::uint64_t k = 0; k < 1'000; ++k) rpc.mutable_control()->add_graft()->set_topic_id(text_of(base + k, 1'000));
         return rpc;
       }},
      {"prunes_10000",
       [](std::uint64_t base) {
         gossipsub::pb::RPC rpc;
         for (std::uint64_t k = 0; k < 10'000; ++k) {
           auto* prune = rpc.mutable_control()->add_prune();
           prune->set_topic_id(text_of(base + k, 20));
           prune->set_backoff(86'400);
         }
         return rpc;
       }},
      {"idontwant_30_of_32k",
       [](std::uint64_t base) {
         gossipsub::pb::RPC rpc;
         auto* dw = rpc.mutable_control()->add_idontwant();
         for (std::uint64_t k = 0; k < 30; ++k) dw->add_message_ids(text_of(base + k, 32 << 10));
         return rpc;
       }},
      {"ihave_frame_of_short_ids",
       [](std::uint64_t base) {
         gossipsub::pb::RPC rpc;
         auto* ihave = rpc.mutable_control()->add_ihave();
         ihave->set_topic_id(kTopic);
         // Each id costs its length and two bytes of tag and length.
         for (std::size_t k = 0, size = 0; size < (1u << 20) - 4096; ++k) {
           const std::string& id = *ihave->add_message_ids() = std::to_string((base + k) % 100'000'000);
           size += id.size() + 2;
         }
         return rpc;
       }},
      {"subscriptions_frame_of_short_topics",
       [](std::uint64_t base) {
         gossipsub::pb::RPC rpc;
         // Each entry: its topic, the flag, and six bytes of tags and lengths.
         for (std::size_t k = 0, size = 0; size < (1u << 20) - 4096; ++k) {
           auto* sub = rpc.add_subscriptions();
           sub->set_subscribe(true);
           sub->set_topic_id(std::to_string((base + k) % 100'000'000));
           size += sub->topic_id().size() + 6;
         }
         return rpc;
       }},
      {"ihaves_of_our_topic_5000_ids_each",
       [](std::uint64_t base) {
         gossipsub::pb::RPC rpc;
         // Eight of 5,000 ids of 20 bytes (each 22 with its tag and length)
         // stay under the 1 MiB frame; ten would be refused.
         for (std::uint64_t h = 0; h < 8; ++h) {
           auto* ihave = rpc.mutable_control()->add_ihave();
           ihave->set_topic_id(kTopic);
           for (std::uint64_t k = 0; k < 5'000; ++k) ihave->add_message_ids(text_of(base + h * 5'000 + k, 20));
         }
         return rpc;
       }},
  };
  return kinds;
}

void drain(gossipsub::Router& router) {
  Bytes frame;
  while (auto out = router.poll_outbound()) {
    frame.clear();
    out->append_frame(frame);
    benchmark::DoNotOptimize(frame.data());
  }
  while (router.poll_event()) {
  }
}

PeerId fresh_peer() { return PeerId::from_public_key(Ed25519Keypair::generate().public_key()); }

void BM_CraftedControlRpc(benchmark::State& state) {
  const Crafted& kind = crafted().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(kind.name);
  gossipsub::Config config;
  std::uint64_t now = 1000;
  gossipsub::Router router(Ed25519Keypair::generate(), config, 1, 1, now);
  router.subscribe(kTopic, now);
  // The seen cache of a node that took a minute of unique messages, handed
  // in as already checked, as the signature checks hand them.
  {
    const PeerId source = fresh_peer();
    router.add_peer(source, gossipsub::Version::kV12, false);
    for (std::uint64_t seq = 1; seq <= 250'000;) {
      gossipsub::pb::RPC rpc;
      std::vector<std::optional<gossipsub::Verified>> verdicts;
      for (int i = 0; i < 1'000; ++i, ++seq) {
        *rpc.add_publish() = gossipsub::unsigned_message(source, kTopic, as_bytes(std::string("x")), seq);
        verdicts.emplace_back(gossipsub::Verified{source, seq, gossipsub::message_id(source, seq)});
      }
      router.handle_rpc(source, std::move(rpc), now, verdicts);
      drain(router);
    }
    router.remove_peer(source);
  }
  std::uint64_t base = 0;
  double whole_ms = 0, longest_ms = 0, turns = 0, longest_decode_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    base += 1'000'000;
    const Bytes frame = gossipsub::encode_frame(kind.make(base));
    const PeerId peer = fresh_peer();
    router.add_peer(peer, gossipsub::Version::kV12, false);
    drain(router);
    state.ResumeTiming();

    // The turn that reads the frame decodes it and hands it to the router;
    // each later one resumes what the router left, as the node's turns do.
    const auto turn_done = [&](Clock::time_point since) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - since).count();
      whole_ms += ms;
      longest_ms = std::max(longest_ms, ms);
      turns += 1;
    };
    auto start = Clock::now();
    gossipsub::RpcReader reader;
    auto decoded = reader.feed(frame).ok() ? reader.poll() : std::nullopt;
    if (!decoded) {
      state.SkipWithError("frame refused");
      break;
    }
    const double decode_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    longest_decode_ms = std::max(longest_decode_ms, decode_ms);
    if (frame.size() > gossipsub::kMaxFrameDecodedInTurn) {
      whole_ms += decode_ms;
      start = Clock::now();
    }
    router.handle_rpc(peer, std::move(*decoded), now);
    drain(router);
    turn_done(start);
    while (router.has_deferred()) {
      start = Clock::now();
      router.resume(now);
      drain(router);
      turn_done(start);
    }

    state.PauseTiming();
    router.remove_peer(peer);
    now += 1000;
    router.heartbeat(now);
    while (router.release_retired(1 << 20)) {
    }
    drain(router);
    state.ResumeTiming();
  }
  state.counters["ms_whole"] = whole_ms / static_cast<double>(state.iterations());
  state.counters["ms_longest_turn"] = longest_ms;
  state.counters["turns"] = turns / static_cast<double>(state.iterations());
  state.counters["ms_longest_decode"] = longest_decode_ms;
}
BENCHMARK(BM_CraftedControlRpc)->DenseRange(0, 7)->Iterations(20)->Unit(benchmark::kMillisecond);

// The heartbeat of a node that takes range(0) unique messages a second (the
// remote-peer soak's flood brings some 4,400) from three peers in its mesh:
// its own turn (ms_heartbeat_turn, the longest), then the turns that free
// the window that left, 256 messages each as the node frees them
// (ms_longest_release_turn).
void BM_HeartbeatUnderUniqueMessages(benchmark::State& state) {
  const auto per_beat = static_cast<std::uint64_t>(state.range(0));
  gossipsub::Config config;
  std::uint64_t now = 1000;
  gossipsub::Router router(Ed25519Keypair::generate(), config, 1, 1, now);
  router.subscribe(kTopic, now);
  std::vector<PeerId> sources;
  for (int i = 0; i < 3; ++i) {
    sources.push_back(fresh_peer());
    router.add_peer(sources.back(), gossipsub::Version::kV12, true);
    gossipsub::pb::RPC joined;
    auto* sub = joined.add_subscriptions();
    sub->set_subscribe(true);
    sub->set_topic_id(kTopic);
    router.handle_rpc(sources.back(), joined, now);
  }
  drain(router);
  std::uint64_t seq = 0;
  const auto one_beat_of_messages = [&] {
    for (std::uint64_t sent = 0; sent < per_beat;) {
      const PeerId& source = sources[seq % sources.size()];
      gossipsub::pb::RPC rpc;
      std::vector<std::optional<gossipsub::Verified>> verdicts;
      for (int i = 0; i < 32 && sent < per_beat; ++i, ++sent) {
        ++seq;
        *rpc.add_publish() = gossipsub::unsigned_message(source, kTopic, as_bytes("unique " + std::to_string(seq)), seq);
        verdicts.emplace_back(gossipsub::Verified{source, seq, gossipsub::message_id(source, seq)});
      }
      router.handle_rpc(source, std::move(rpc), now, verdicts);
      drain(router);
    }
  };
  const auto release = [&](double* longest_ms) {
    for (bool more = true; more;) {
      const auto start = Clock::now();
      more = router.release_retired(256);
      if (longest_ms) {
        *longest_ms = std::max(*longest_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
  };
  // A minute of the flood, so that the seen cache is as full as it gets.
  for (int beat = 0; beat < 60; ++beat) {
    one_beat_of_messages();
    now += config.heartbeat_interval_ms;
    router.heartbeat(now);
    drain(router);
    release(nullptr);
  }
  double heartbeat_ms = 0, release_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    one_beat_of_messages();
    now += config.heartbeat_interval_ms;
    state.ResumeTiming();
    const auto start = Clock::now();
    router.heartbeat(now);
    drain(router);
    heartbeat_ms = std::max(heartbeat_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    release(&release_ms);
  }
  state.counters["ms_heartbeat_turn"] = heartbeat_ms;
  state.counters["ms_longest_release_turn"] = release_ms;
}
BENCHMARK(BM_HeartbeatUnderUniqueMessages)->Arg(4'400)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
