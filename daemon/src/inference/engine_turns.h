#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "inference/generation.h"
#include "inference/kovra_engine.h"
#include "runtime/async_mutex.h"
#include "runtime/fair_share_lock.h"

// Generations share the one engine in turns. A request takes at most
// kStepsPerTurn greedy steps at a time while a request of another caller
// waits, and the caller that has had the engine least goes next (by the
// time its turns held it). So callers that keep generating share it
// evenly, and a short answer from a caller that has not been using it
// waits for the turn in progress, not for others' whole answers or a turn
// of each. Callers are told apart by source address.
namespace kovra::inference {

// Steps a request takes in one turn while another caller waits. A turn
// handed over costs the next holder of this request's answer a rebuild
// of its context (the prompt and the ids so far evaluated again), so a
// turn is many steps, not one.
inline constexpr uint32_t kStepsPerTurn = 16;

using EngineSlot = runtime::Shared<std::optional<KovraEngine>>;

// The shares of the callers and which request's context the engine holds
// now.
class EngineTurns {
 public:
  explicit EngineTurns(EngineSlot engine) : engine_(std::move(engine)) {}
  EngineTurns(const EngineTurns&) = delete;
  EngineTurns& operator=(const EngineTurns&) = delete;

  // Anyone else who tokenizes or evaluates on the engine (counting a work
  // prompt's tokens, say) calls this while holding the engine lock: the
  // request whose context it was rebuilds it on its next turn.
  void context_used_elsewhere() { context_of_.store(0); }

 private:
  friend class EngineSession;
  EngineSlot engine_;
  runtime::FairShareLock shares_;
  std::atomic<uint64_t> context_of_{0};  // the request whose context the engine holds; 0: none
  std::atomic<uint64_t> next_request_{1};
};

// One request's hold on the engine: its turns, and the engine lock
// within each. The engine lock is held only while a turn is; between
// turns others may use the engine.
class EngineSession {
 public:
  // `turns` must outlive this; `caller` names the source the request came
  // from.
  EngineSession(EngineTurns& turns, std::string caller);
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;
  ~EngineSession() { end(); }

  // Waits for the caller's turn and the engine lock: the engine, or null
  // when none is loaded. The context is this request's from here on.
  boost::asio::awaitable<KovraEngine*> begin();
  // Between steps: ends this turn, and when another caller's turn comes
  // first, lets it have it and waits for the next one. Lets the engine go
  // and takes it again in any case, for the token counts left with it. True when the engine's context is no
  // longer this request's (another request ran in between).
  boost::asio::awaitable<bool> give_way();
  // Releases the engine and the turn (also on destruction).
  void end();

  // Whether a caller back from a pause waits for the engine: a turn then
  // ends at its next step.
  bool returning_caller_waits() const { return turns_.shares_.returning_caller_waits(); }
  // Lets the engine and the turn go at once, from the thread of the turn's
  // steps, rather than once this request's own thread comes round: the
  // caller waiting would otherwise wait for that too. give_way() then
  // waits for the turn to come back.
  void give_up_turn();
  // Ends the turn where its steps ran: gives it up there when another
  // caller's turn comes first.
  void end_turn_here();

  KovraEngine* engine() const {
    if (!guard_) return nullptr;
    std::optional<KovraEngine>& slot = **guard_;
    return slot ? &*slot : nullptr;
  }

 private:
  EngineTurns& turns_;
  std::string caller_;
  uint64_t id_;
  bool turn_held_ = false;
  std::shared_ptr<runtime::FairShareLock::Ticket> given_up_;  // the turn let go by give_up_turn()
  std::optional<runtime::AsyncMutex<std::optional<KovraEngine>>::Guard> guard_;
};

// A request's greedy steps taken in turns: each turn takes up to
// kStepsPerTurn steps, and between turns the context is rebuilt (the
// prompt tokenized again, then its ids and the ids so far evaluated at
// once) when another request used the engine meanwhile. The pieces and
// bounds are GreedySteps'.
class TurnedSteps {
 public:
  // `context` holds the ids the engine's context holds now: the prompt's,
  // and the accepted draft's where there was one.
  TurnedSteps(EngineSession& session, std::string prompt, std::vector<int32_t> context, uint32_t budget,
              size_t max_bytes);

  // Every turn until generation ends. Later turns' steps run on a blocking
  // thread: a turn takes as long as its steps, which a real engine makes
  // far longer than any piece of the busy pool should be. The first runs
  // where the caller is when `first` says so: most answers end within it,
  // and the hand-off to another thread and back costs a short answer more
  // than its steps under load. `go_on` is asked here before each turn,
  // never from that thread (it may look at a socket the caller's
  // connection owns), so a caller who left costs at most one turn more.
  enum class FirstTurn { kHere, kOnBlockingThread };
  boost::asio::awaitable<void> run_turns(const std::function<bool(std::string)>& sink,
                                         const std::function<bool()>& go_on, FirstTurn first);

 private:
  // One turn's steps, run while the turn is held: each piece goes to
  // `sink`, which returns false to stop. False once generation has ended
  // for any reason.
  bool run_turn(const std::function<bool(std::string)>& sink);
  // Gives way between turns and rebuilds the context when it must; false
  // when the rebuild failed (generation then ends).
  boost::asio::awaitable<bool> next_turn();

  EngineSession& session_;
  std::string prompt_;
  std::vector<int32_t> context_;
  size_t context_bound_;
  std::optional<GreedySteps> steps_;
};

}  // namespace kovra::inference
