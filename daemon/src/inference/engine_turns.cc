#include "inference/engine_turns.h"

#include <span>
#include <utility>

#include "inference/chat_prompt.h"
#include "runtime/blocking_pool.h"

namespace kovra::inference {

EngineSession::EngineSession(EngineTurns& turns, std::string caller)
    : turns_(turns), caller_(std::move(caller)), id_(turns.next_request_.fetch_add(1)) {}

boost::asio::awaitable<KovraEngine*> EngineSession::begin() {
  co_await turns_.shares_.lock(caller_);
  turn_held_ = true;
  guard_.emplace(co_await turns_.engine_->lock());
  if (engine() == nullptr) co_return nullptr;
  turns_.context_of_.store(id_);
  co_return engine();
}

void EngineSession::end_turn_here() {
  if (turns_.shares_.end_turn()) give_up_turn();
}

void EngineSession::give_up_turn() {
  guard_.reset();
  turn_held_ = false;
  given_up_ = turns_.shares_.give_up();
}

boost::asio::awaitable<bool> EngineSession::give_way() {
  if (given_up_) {
    co_await turns_.shares_.regain(given_up_);
    given_up_.reset();
  } else if (!turns_.shares_.end_turn()) {
    // Work prompts' token counts left with the engine are taken as it is
    // let go, so it is let go between turns even with nobody else waiting
    // for one; a count taken then means the context is rebuilt.
    guard_.reset();
  } else {
    guard_.reset();
    // Not held while another caller has the turn: a session dropped then
    // (the node shutting down) must not hand over a turn it does not hold.
    turn_held_ = false;
    co_await turns_.shares_.pass();
  }
  turn_held_ = true;
  if (auto free = turns_.engine_->try_lock()) {
    guard_ = std::move(free);
  } else {
    guard_.emplace(co_await turns_.engine_->lock());
  }
  const bool rebuild = turns_.context_of_.load() != id_;
  turns_.context_of_.store(id_);
  co_return rebuild;
}

void EngineSession::end() {
  guard_.reset();
  if (given_up_) {
    // Its turn, when it comes, goes on to the next caller.
    turns_.shares_.forsake(std::exchange(given_up_, nullptr));
  } else if (std::exchange(turn_held_, false)) {
    turns_.shares_.unlock();
  }
}

namespace {

// However many ids with empty pieces an engine hands out, the ids kept
// for a rebuild stay within as many as the answer's byte bound.
constexpr size_t kMaxKeptIds = kMaxAnswerBytes;

}  // namespace

TurnedSteps::TurnedSteps(EngineSession& session, std::string prompt, std::vector<int32_t> context, uint32_t budget,
                         size_t max_bytes)
    : session_(session), prompt_(std::move(prompt)), context_(std::move(context)) {
  context_bound_ = context_.size() + kMaxKeptIds;
  if (session_.engine() != nullptr) steps_.emplace(*session_.engine(), budget, max_bytes);
}

bool TurnedSteps::run_turn(const std::function<bool(std::string)>& sink) {
  if (!steps_) return false;
  for (uint32_t i = 0; i < kStepsPerTurn; ++i) {
    // A caller back from a pause waits for one step, not a whole turn.
    if (i > 0 && session_.returning_caller_waits()) {
      session_.give_up_turn();
      return true;
    }
    if (context_.size() >= context_bound_) return false;
    std::optional<std::string> piece = steps_->next();
    if (!piece) return false;
    context_.push_back(*steps_->unevaluated());
    if (!sink(std::move(*piece))) return false;
  }
  // The turn ends here, on the thread of its steps, as it would in
  // give_way(): the caller going next need not wait for this request's
  // own thread to come round.
  session_.end_turn_here();
  return true;
}

boost::asio::awaitable<bool> TurnedSteps::next_turn() {
  if (!steps_) co_return false;
  if (!co_await session_.give_way()) co_return true;
  KovraEngine& engine = *session_.engine();
  // A tokenization starts a fresh context; the ids so far, the last
  // piece's among them, then make it this request's again.
  if (!tokenize_prompt(engine, prompt_).ok()) co_return false;
  if (!engine.eval(std::span<const int32_t>(context_)).ok()) co_return false;
  steps_->mark_evaluated();
  co_return true;
}

boost::asio::awaitable<void> TurnedSteps::run_turns(const std::function<bool(std::string)>& sink,
                                                    const std::function<bool()>& go_on, FirstTurn first) {
  auto one_turn = [this, &sink] { return run_turn(sink); };
  for (bool here = first == FirstTurn::kHere;; here = false) {
    if (go_on && !go_on()) co_return;
    if (here) {
      if (!one_turn()) co_return;
    } else {
      Result<bool> more = co_await runtime::blocking_pool().run(one_turn);
      if (!more.ok() || !more.value()) co_return;
    }
    if (!co_await next_turn()) co_return;
  }
}

}  // namespace kovra::inference
