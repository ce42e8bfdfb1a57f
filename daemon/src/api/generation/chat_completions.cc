#include "api/generation/chat_completions.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/http/caller_presence.h"
#include "api/http/event_stream.h"
#include "api/http/extract.h"
#include "api/http/server.h"
#include "core/clock.h"
#include "core/log.h"
#include "inference/chat_prompt.h"
#include "inference/chat_reply.h"
#include "inference/engine_turns.h"
#include "inference/generation.h"
#include "inference/request_ids.h"
#include "api/generation/scout_drafts.h"
#include "api/generation/work_broadcast.h"
#include "runtime/blocking_pool.h"
#include "runtime/bounded_channel.h"
#include "runtime/span_executor.h"
#include "wire/chat_request.h"

namespace kovra::inference {
namespace {

namespace http = api::http;
namespace beast = boost::beast;
constexpr const char* kTarget = "kovra_daemon";

std::span<const int32_t> within_budget(const std::vector<int32_t>& draft, uint32_t budget) {
  return std::span<const int32_t>(draft).first(std::min<size_t>(draft.size(), budget));
}

uint64_t elapsed_ms(u128 start) {
  const u128 now = now_ms();
  return now > start ? static_cast<uint64_t>(now - start) : 0;
}

// The speculative step both answer forms share: the work goes out to the
// scouts, and a draft that comes in time is verified and its outcome
// reported; when none comes the scouts' timeout is counted instead. The
// engine is let go while the scouts are waited for (their whole time-out
// when none answers), so that a request of another caller can have its
// turn meanwhile, and taken again before this returns: null when there is
// no engine then.
boost::asio::awaitable<std::optional<DraftVerification>> take_scout_draft(const api::AppState& state,
                                                                          const ChatJob& job, EngineSession& session,
                                                                          std::span<const int32_t> tokens,
                                                                          uint32_t budget) {
  session.end();
  std::optional<ScoutDraft> draft;
  u128 start = 0;
  // Scouts learn the request id from the work item; without it no draft
  // could ever be addressed to this request.
  const bool offered = co_await offer_scout_work(state, job);
  if (offered) {
    start = now_ms();
    draft = co_await wait_for_scout_draft(state, job.request_id, job.settings.timeout_ms);
  }
  KovraEngine* engine = co_await session.begin();
  if (!offered) co_return std::nullopt;
  if (!draft) {
    const bool cooling = co_await register_scout_timeout(state, job.settings);
    if (cooling) log::info(kTarget, "scout in cooldown, using local generation");
    co_return std::nullopt;
  }
  if (engine == nullptr) co_return std::nullopt;
  const uint64_t latency = elapsed_ms(start);
  DraftVerification verification = verify_scout_draft(*engine, tokens, within_budget(draft->token_ids, budget));
  co_await report_draft_outcome(state, draft->scout_id, verification, latency);
  co_return verification;
}

// The producer's side of a streamed answer's buffer. Events queue there
// without waiting on the client; the buffer counts an event's bytes until
// the writer has written it, so a client that falls behind by more than
// kStreamBufferBytes (or leaves) ends the generation, which then lets the
// engine go at once instead of waiting on that client's socket.
struct StreamedEvents {
  runtime::ChannelSender<std::string> events;
  std::shared_ptr<std::atomic<size_t>> queued_bytes;
  size_t limit = kStreamBufferBytes;
  // The client's socket, asked how much of what was written to it the
  // client has not taken yet; -1: never asked.
  int socket_fd = -1;

  // Queues an event without waiting, from any thread. False once the
  // client is gone or too far behind: stop generating.
  bool offer(std::string event) { return try_offer(event) == runtime::SendStatus::kSent; }

  // offer() from the steps' blocking thread. A full buffer is the client
  // falling behind only when its socket is holding what was written to it;
  // when the socket has been drained, it is this node's writer that has
  // not had a thread yet, and the steps wait for it, up to kWriterLag: a
  // client reading as fast as it can would otherwise have its answer cut
  // short whenever the machine is loaded.
  bool offer_from_steps(std::string event) {
    const auto began_waiting = std::chrono::steady_clock::now();
    for (;;) {
      const runtime::SendStatus status = try_offer(event);
      if (status != runtime::SendStatus::kFull) return status == runtime::SendStatus::kSent;
      if (client_holds_output() || std::chrono::steady_clock::now() - began_waiting > kWriterLag) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  static constexpr auto kWriterLag = std::chrono::seconds(5);

 private:
  // True when the kernel still holds a quarter of the socket's send buffer
  // or more, unsent: the client is not taking what it was given.
  bool client_holds_output() const {
    if (socket_fd < 0) return true;
    int unsent = 0;
    int send_buffer = 0;
    socklen_t length = sizeof send_buffer;
    if (::ioctl(socket_fd, SIOCOUTQ, &unsent) != 0 ||
        ::getsockopt(socket_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, &length) != 0) {
      return true;
    }
    return unsent >= send_buffer / 4;
  }

  // kFull when the bytes or the events are at their bound; the event is
  // kept for another try.
  runtime::SendStatus try_offer(std::string& event) {
    const size_t size = event.size();
    if (queued_bytes->load() + size > limit) return runtime::SendStatus::kFull;
    queued_bytes->fetch_add(size);
    auto sent = events.try_send(std::move(event));
    if (sent.status != runtime::SendStatus::kSent) {
      queued_bytes->fetch_sub(size);
      if (sent.unsent) event = std::move(*sent.unsent);
    }
    return sent.status;
  }

 public:
  // offer(), then a turn for the writer, which shares this strand.
  boost::asio::awaitable<bool> emit(std::string event) {
    if (!offer(std::move(event))) co_return false;
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return true;
  }

  // The answer's last events, which wait for room (no engine is held then).
  boost::asio::awaitable<bool> finish(std::string event) {
    const size_t size = event.size();
    queued_bytes->fetch_add(size);
    auto sent = co_await events.send(std::move(event));
    if (!sent.ok()) queued_bytes->fetch_sub(size);
    co_return sent.ok();
  }
};

// Generates the answer's content events in turns on the engine, which
// goes when this returns. False when the client left or fell behind.
boost::asio::awaitable<bool> generate_chat_events(const api::AppState& state, const ChatJob& job,
                                                  StreamedEvents& out) {
  auto chunk = [&job](std::string_view piece) {
    return chat_chunk_json(job.request_id, job.model, piece, unix_seconds(now_ms()));
  };
  EngineSession session(*state.engine_turns, job.caller);
  KovraEngine* loaded = co_await session.begin();
  if (loaded == nullptr) co_return co_await out.emit(no_engine_event_json());
  KovraEngine& engine = *loaded;
  auto tokens = tokenize_prompt(engine, job.prompt);
  if (!tokens.ok()) co_return true;
  std::vector<int32_t> context = tokens.value();
  bool context_ready = false;
  bool generate = true;
  uint32_t budget = job.budget;
  size_t bytes_left = job.max_answer_bytes;
  if (job.speculative) {
    auto verification = co_await take_scout_draft(state, job, session, tokens.value(), budget);
    if (session.engine() == nullptr) co_return co_await out.emit(no_engine_event_json());
    if (verification) {
      if (!verification->accepted_text.empty()) {
        if (!co_await out.emit(chunk(verification->accepted_text))) co_return false;
        bytes_left -= std::min(bytes_left, verification->accepted_text.size());
      }
      co_await clear_scout_timeouts(state);
      generate = !verification->engine_failed;
      context_ready = true;
      budget -= static_cast<uint32_t>(verification->accepted_tokens.size());
      context.insert(context.end(), verification->accepted_tokens.begin(), verification->accepted_tokens.end());
    }
  }
  if (generate && !context_ready) generate = engine.eval(tokens.value()).ok();
  if (!generate) co_return true;
  // Each turn's steps run on a blocking thread (TurnedSteps::run_turns),
  // not on this connection's strand: there they need no turn of a busy
  // pool between them, so the engine is held only as long as the steps
  // take, while the writer sends what has queued in parallel.
  TurnedSteps steps(session, job.prompt, std::move(context), budget, bytes_left);
  bool taken = true;
  co_await steps.run_turns([&](std::string piece) { return taken = out.offer_from_steps(chunk(piece)); }, {},
                           TurnedSteps::FirstTurn::kOnBlockingThread);
  co_return taken;
}

boost::asio::awaitable<void> produce_chat_events(api::AppState state, ChatJob job, StreamedEvents out,
                                                 std::shared_ptr<bool> finished) {
  struct MarkFinished {
    std::shared_ptr<bool> flag;
    ~MarkFinished() { *flag = true; }
  } mark{std::move(finished)};
  if (!co_await generate_chat_events(state, job, out)) {
    // The engine is free again; what is queued still goes out, then the
    // end, as when the budget is spent.
    log::info(kTarget, "streamed answer cut short: its client fell behind or left");
  }
  std::string final_chunk = chat_chunk_json(job.request_id, job.model, std::nullopt, unix_seconds(now_ms()));
  if (!co_await out.finish(std::move(final_chunk))) co_return;
  co_await out.finish("[DONE]");
}

}  // namespace

bool is_speculative_mode(std::string_view value) {
  if (value.size() != 11) return false;
  constexpr std::string_view kWord = "speculative";
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    if (lower != kWord[i]) return false;
  }
  return true;
}

boost::asio::awaitable<bool> offer_scout_work(const api::AppState& state, const ChatJob& job) {
  wire::WorkRequest work{job.request_id, job.prompt, static_cast<int32_t>(job.settings.min_tokens), now_ms()};
  if (auto refused = caller_work_refusal(work)) {
    log::info(kTarget, "scout work not offered: " + *refused);
    co_return false;
  }
  co_await keep_in_work_queue(state, work);
  runtime::ChannelSender<wire::WorkRequest> work_tx = state.work_tx;
  auto sent = co_await work_tx.send(std::move(work));
  if (!sent.ok()) log::warn(kTarget, "failed to broadcast work: " + std::string(sent.error_text()));
  co_return true;
}

namespace {

// Greedy steps appended to `text`, in turns, until the budget, a stop
// id, the answer's byte bound, or the caller leaving.
boost::asio::awaitable<void> append_greedy(EngineSession& session, std::vector<int32_t> context, uint32_t budget,
                                           const ChatJob& job, std::string& text) {
  const size_t bytes_left = text.size() < job.max_answer_bytes ? job.max_answer_bytes - text.size() : 0;
  TurnedSteps steps(session, job.prompt, std::move(context), budget, bytes_left);
  const auto go_on = [&job] { return !(job.caller_gone && job.caller_gone()); };
  const auto sink = [&text](std::string piece) {
    text += piece;
    return true;
  };
  co_await steps.run_turns(sink, go_on, TurnedSteps::FirstTurn::kHere);
}

}  // namespace

boost::asio::awaitable<std::string> whole_chat_answer(api::AppState state, ChatJob job) {
  std::string text;
  EngineSession session(*state.engine_turns, job.caller);
  KovraEngine* loaded = co_await session.begin();
  if (loaded == nullptr) co_return std::string(kNoEngineText);
  KovraEngine& engine = *loaded;
  auto tokens = tokenize_prompt(engine, job.prompt);
  if (!tokens.ok()) co_return text;
  std::vector<int32_t> context = tokens.value();
  if (job.speculative) {
    auto verification = co_await take_scout_draft(state, job, session, tokens.value(), job.budget);
    if (session.engine() == nullptr) co_return std::string(kNoEngineText);
    if (verification) {
      text += verification->accepted_text;
      co_await clear_scout_timeouts(state);
      if (!verification->engine_failed) {
        context.insert(context.end(), verification->accepted_tokens.begin(), verification->accepted_tokens.end());
        co_await append_greedy(session, std::move(context),
                               job.budget - static_cast<uint32_t>(verification->accepted_tokens.size()), job, text);
      }
      co_return text;
    }
  }
  if (engine.eval(tokens.value()).ok()) co_await append_greedy(session, std::move(context), job.budget, job, text);
  co_return text;
}

boost::asio::awaitable<http::Reply> serve_chat_stream(api::AppState state, http::Request& request, ChatJob job,
                                                      StreamTimings timings) {
  auto opened = co_await http::EventStream::open(request);
  if (!opened.ok()) co_return http::Reply::taken_over();
  http::EventStream events = std::move(opened.value());
  auto [event_tx, event_rx] = runtime::make_bounded_channel<std::string>(kStreamBufferEvents);
  auto queued_bytes = std::make_shared<std::atomic<size_t>>(0);
  auto finished = std::make_shared<bool>(false);
  beast::tcp_stream& socket = request.connection->stream();
  {
    // The producer stops at its first offer after the writer below has
    // gone, and the socket closes only after that; at worst it asks about
    // a descriptor once after, which only reads.
    StreamedEvents out{std::move(event_tx), queued_bytes, timings.buffer_bytes, socket.socket().native_handle()};
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          produce_chat_events(state, std::move(job), std::move(out), finished),
                          boost::asio::detached);
  }
  auto last_write = std::chrono::steady_clock::now();
  std::vector<std::string> batch;
  while (true) {
    const auto idle = std::chrono::steady_clock::now() - last_write;
    const auto wait = idle < timings.keep_alive ? timings.keep_alive - idle : std::chrono::steady_clock::duration(0);
    std::optional<std::string> event = co_await event_rx.receive_for(wait);
    if (!event && *finished) break;
    // Whatever else has queued goes out in the same write: one write per
    // event would fall behind the engine's steps and end the answer of a
    // client that reads as fast as it can.
    batch.clear();
    size_t batch_bytes = 0;
    if (event) {
      batch.push_back(std::move(*event));
      batch_bytes += batch.back().size();
      while (batch.back() != "[DONE]") {
        std::optional<std::string> more = event_rx.try_receive();
        if (!more) break;
        batch_bytes += more->size();
        batch.push_back(std::move(*more));
      }
    }
    socket.expires_after(timings.write_timeout);
    Status written;
    if (batch.empty()) {
      written = co_await events.keep_alive();
    } else {
      written = co_await events.send_all(batch);
    }
    socket.expires_never();
    if (!written.ok()) co_return http::Reply::taken_over();  // the client is gone: the producer stops
    last_write = std::chrono::steady_clock::now();
    if (batch.empty()) continue;
    queued_bytes->fetch_sub(batch_bytes);
    if (batch.back() == "[DONE]") break;
  }
  socket.expires_after(timings.write_timeout);
  co_await events.close();
  co_return http::Reply::taken_over();
}

namespace {

boost::asio::awaitable<http::Reply> chat_completions_handler_body(api::AppState state, http::Request& request) {
  auto body = http::json_body<wire::ChatRequest>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  wire::ChatRequest chat = std::move(std::get<wire::ChatRequest>(body));

  ChatJob job;
  job.speculative = is_speculative_mode(request.header("x-kovra-inference-mode"));
  if (job.speculative) job.settings = ScoutSettings::from_env();
  job.budget = chat.max_tokens ? *chat.max_tokens : chat.max_new_tokens ? *chat.max_new_tokens : 256;
  job.prompt = format_chat_prompt(chat.messages);
  job.request_id = next_chat_request_id();
  job.model = chat.model;
  job.caller = http::source_of(request.connection->stream());
  if (chat.stream.value_or(false)) {
    // The stream's writer sees a client that left when its write fails.
    http::Reply streamed = co_await serve_chat_stream(std::move(state), request, std::move(job));
    co_return streamed;
  }

  // Generation stops once the caller has closed the connection.
  auto presence = std::make_shared<http::CallerPresence>(request.connection->stream());
  job.caller_gone = [presence] { return presence->gone(); };
  const std::string id = job.request_id;
  const std::optional<std::string> model = job.model;
  std::string content = co_await whole_chat_answer(std::move(state), std::move(job));
  co_return http::json_response(chat_completion_json(id, model, content, unix_seconds(now_ms())));
}

// A span's body hands its result back through co_spawn, which needs a
// default-constructible result; a Reply has none.
boost::asio::awaitable<std::optional<http::Reply>> optional_reply(boost::asio::awaitable<http::Reply> reply) {
  http::Reply got = co_await std::move(reply);
  co_return std::optional<http::Reply>(std::move(got));
}

}  // namespace

boost::asio::awaitable<http::Reply> chat_completions_handler(api::AppState state, http::Request& request) {
  // A streamed answer's producer is spawned from inside the span and so
  // keeps it until the last event is out.
  log::Span span(log::Level::kInfo, kTarget, "chat_completions_handler");
  std::optional<http::Reply> reply = co_await runtime::in_span(
      std::move(span), optional_reply(chat_completions_handler_body(std::move(state), request)));
  co_return std::move(*reply);
}

}  // namespace kovra::inference
