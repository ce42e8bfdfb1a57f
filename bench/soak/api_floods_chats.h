#pragma once

// The engine in the hostile soak. The node runs the stand-in engine
// (engine/) with a script of its own: "hi" answers "Hello world", "flood"
// never ends its turn and emits a 1,000-byte piece a token (the engine
// binding takes 128 bytes of it), "drip" never ends and emits one byte a
// token. Beside an honest caller of whole chats, the abusive ones:
//
//   - streamed chats of "flood" with max_tokens 4,000,000,000 from 16
//     clients (KOVRA_SOAK_STUCK_STREAMS=N for another number) with 2 KB
//     receive buffers that never read, each kept 35 s (past the stream's
//     30 s write time-out) and then opened again;
//   - "/ws/generate" sessions asking "flood" that never read, kept 45 s
//     (the 30 s wait for scouts, then the local answer);
//   - whole chats of "drip" with max_tokens 4,000,000,000 whose callers
//     close right after sending, so only their leaving ends generation.
//
// Generations take the engine in turns of a few steps, round-robin between
// source addresses (each flood its own, the honest chat another): the
// honest chat's latency shows whether any of them keeps it longer than a
// turn. After the
// load, a whole chat of "flood" with max_tokens 4,000,000,000 is read to
// its end, which must come at the 1 MiB answer bound. It is no abuse (the
// bound lets anyone ask that much) and would hold the engine for its
// thousands of steps, so it is not asked beside the honest chat.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "phased_latencies.h"

namespace kovra::bench {

// The stand-in engine's library and its script, in a folder of its own
// that goes with this object.
class SoakEngine {
 public:
  SoakEngine();
  ~SoakEngine();
  // False when the folder could not be made or the library is missing.
  bool ready() const { return ready_; }
  // BITNET_LIB and BITNET_MODEL for the node's environment.
  std::vector<std::string> environment() const;

 private:
  std::filesystem::path dir_;
  bool ready_ = false;
};

// Whole chats of "hi" every 200 ms on one keep-alive connection; an answer
// counts when it is 200 and holds "Hello world".
class HonestChat {
 public:
  // `source`: the loopback address it calls from (127.0.0.1 when empty).
  HonestChat(std::uint16_t control_port, const std::atomic<SoakPhase>& phase, std::string source = "")
      : port_(control_port), source_(std::move(source)), latencies_(phase) {}
  void run(const std::atomic<bool>& stop);
  const PhasedLatencies& latencies() const { return latencies_; }
  std::string report() const { return latencies_.report("POST /v1/chat/completions"); }

 private:
  std::uint16_t port_;
  std::string source_;
  PhasedLatencies latencies_;
};

class EngineFloods {
 public:
  explicit EngineFloods(std::uint16_t control_port) : port_(control_port) {}

  // Starts every abusive client on `threads`; they run until `stop`.
  void start(const std::atomic<bool>& stop, std::vector<std::thread>& threads);
  // The endless chat read to its end, once; blocks.
  void read_endless_answer();
  // A few lines: what each client sent and what became of it.
  std::string report() const;

  // Kept sessions, per kind: opened, failed to open, closed by the node
  // before their time.
  struct Held {
    std::atomic<std::uint64_t> opened{0}, failed{0}, cut{0};
  };

 private:
  void callers_who_leave(const std::atomic<bool>& stop);

  std::uint16_t port_;
  Held streams_, sessions_;
  std::atomic<std::uint64_t> left_sent_{0}, left_failed_{0};
  // The endless answer read: its status (0: none, -1: not asked), bytes and
  // time to the whole answer.
  int endless_status_ = -1;
  std::uint64_t endless_bytes_ = 0, endless_ms_ = 0;
};

}  // namespace kovra::bench
