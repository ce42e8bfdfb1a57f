#include "api/generation/ws_generate.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/caller_presence.h"
#include "api/participation.h"
#include "core/clock.h"
#include "inference/work_validation.h"
#include "inference/chat_prompt.h"
#include "inference/engine_turns.h"
#include "inference/generation.h"
#include "inference/request_ids.h"
#include "api/generation/work_broadcast.h"
#include "codec/json/value.h"
#include "wire/ws_generate_request.h"

namespace kovra::inference {
namespace {

namespace asio = boost::asio;
namespace http = api::http;
namespace beast = boost::beast;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr uint32_t kDefaultBudget = 128;
constexpr uint32_t kMaxBudget = 2048;
// The one request: a prompt of at most 16,000 bytes and a few short
// fields. Clients that escape every non-ASCII character (\uXXXX, a
// surrogate pair for four UTF-8 bytes) send up to three times the prompt's
// bytes, which this still holds.
constexpr std::size_t kRequestMessageMax = 64 * 1024;

uint32_t ws_budget(const std::optional<uint32_t>& asked) {
  if (!asked) return kDefaultBudget;
  if (*asked == 0) return 1;
  return std::min(*asked, kMaxBudget);
}

// False when the client is gone, or took none of the event within
// `write_timeout` (the connection is then closed); the session then ends
// at once.
asio::awaitable<bool> send_event(http::WebSocket& socket, const json::JsonValue& event,
                                 std::chrono::steady_clock::duration write_timeout) {
  const std::string text = event.to_compact();
  socket.stream().text(true);
  beast::tcp_stream& connection = beast::get_lowest_layer(socket.stream());
  connection.expires_after(write_timeout);
  auto [ec, n] = co_await socket.stream().async_write(asio::buffer(text), kTuple);
  connection.expires_never();
  co_return !ec;
}

asio::awaitable<void> send_refusal(http::WebSocket& socket, std::string reason,
                                   std::chrono::steady_clock::duration write_timeout) {
  json::JsonValue event = json::json_object({{"error", std::move(reason)}, {"event", "done"}});
  co_await send_event(socket, event, write_timeout);
}

// The first answer for the request, taken out of the shared queue.
asio::awaitable<std::optional<wire::WorkResponse>> take_scout_answer(const api::AppState& state,
                                                                     const std::string& request_id) {
  auto results = co_await state.work_results->lock();
  co_return results->take(request_id);
}

// The local answer, generated whole in the caller's turns on the engine
// and sent after the last of them, so the engine never waits on this
// client's socket. It stops at the budget, at kMaxAnswerBytes of pieces,
// or once the client has closed its connection.
asio::awaitable<std::vector<std::string>> generate_locally(const api::AppState& state, const std::string& prompt,
                                                           uint32_t budget, http::CallerPresence& caller,
                                                           const std::string& source) {
  std::vector<std::string> pieces;
  EngineSession session(*state.engine_turns, source);
  KovraEngine* engine = co_await session.begin();
  if (engine == nullptr) co_return pieces;
  auto tokens = tokenize_prompt(*engine, prompt);
  if (!tokens.ok() || !engine->eval(tokens.value()).ok()) co_return pieces;
  TurnedSteps steps(session, prompt, std::move(tokens.value()), budget, kMaxAnswerBytes);
  const auto go_on = [&caller] { return !caller.gone(); };
  const auto sink = [&pieces](std::string piece) {
    pieces.push_back(std::move(piece));
    return true;
  };
  co_await steps.run_turns(sink, go_on, TurnedSteps::FirstTurn::kHere);
  co_return pieces;
}

}  // namespace

asio::awaitable<http::Reply> ws_generate_handler(api::AppState state, http::Request& request,
                                                 WsGenerateTimings timings) {
  if (auto refusal = http::websocket_refusal(request)) co_return std::move(*refusal);
  auto socket = co_await http::accept_websocket(request, kRequestMessageMax);
  if (!socket.ok()) co_return http::Reply::taken_over();
  co_await ws_generate_session(std::move(socket.value()), std::move(state), timings);
  co_return http::Reply::taken_over();
}

asio::awaitable<void> ws_generate_session(http::WebSocket socket, api::AppState state, WsGenerateTimings timings) {
  std::optional<json::JsonReadResult<wire::WsGenerateRequest>> read;
  {
    // The message and its share of the body budget go once it is parsed.
    auto message = co_await socket.read_message();
    if (!message.ok() || !message.value().text) co_return;
    read.emplace(wire::read_ws_generate_request(message.value().view()));
  }
  // One request per session: from here on the server only writes.
  http::end_idle_timeout(socket);
  const json::JsonReadResult<wire::WsGenerateRequest>& parsed = *read;
  if (!parsed.ok()) {
    json::JsonValue event = json::json_object({{"error", "invalid request: " + parsed.error().text()}});
    co_await send_event(socket, event, timings.write_timeout);
    co_return;
  }
  const wire::WsGenerateRequest& asked = parsed.value();
  const std::string request_id = ws_request_id(non_blank(asked.request_id));
  const std::string prompt = non_blank(asked.prompt ? asked.prompt : asked.prompt_context).value_or("");
  const uint32_t budget = ws_budget(asked.max_new_tokens);
  wire::WorkRequest work{request_id, prompt, 1, now_ms()};

  if (auto reason = caller_work_refusal(work)) {
    metrics::raise(state.metrics->task_failures_total);
    co_await send_refusal(socket, *reason, timings.write_timeout);
    co_return;
  }
  if (Status allowed = api::check_participation(state); !allowed.ok()) {
    metrics::raise(state.metrics->task_failures_total);
    co_await send_refusal(socket, allowed.error().message(), timings.write_timeout);
    co_return;
  }
  co_await keep_in_work_queue(state, work);
  auto sent = co_await state.work_tx.send(std::move(work));
  if (!sent.ok()) {
    metrics::raise(state.metrics->task_failures_total);
    metrics::raise(state.metrics->verification_fallback_total);
    co_await send_refusal(socket, "work queue unavailable", timings.write_timeout);
    co_return;
  }

  uint32_t count = 0;
  const auto deadline = std::chrono::steady_clock::now() + timings.scout_wait;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (count < budget && std::chrono::steady_clock::now() < deadline) {
    std::optional<wire::WorkResponse> answer = co_await take_scout_answer(state, request_id);
    if (!answer) {
      pause.expires_after(timings.poll);
      co_await pause.async_wait(kTuple);
      continue;
    }
    for (const std::string& token : answer->draft_tokens) {
      if (count >= budget) break;
      json::JsonValue event = json::json_object({{"token", token}});
      const bool delivered = co_await send_event(socket, event, timings.write_timeout);
      if (!delivered) co_return;
      ++count;
    }
  }

  if (count == 0) {
    metrics::raise(state.metrics->verification_fallback_total);
    http::CallerPresence caller(beast::get_lowest_layer(socket.stream()));
    std::vector<std::string> pieces =
        co_await generate_locally(state, prompt, budget, caller, http::source_of(beast::get_lowest_layer(socket.stream())));
    for (const std::string& piece : pieces) {
      json::JsonValue event = json::json_object({{"token", piece}});
      const bool delivered = co_await send_event(socket, event, timings.write_timeout);
      if (!delivered) co_return;
    }
  }
  json::JsonValue done = json::json_object({{"event", "done"}});
  co_await send_event(socket, done, timings.write_timeout);
}

}  // namespace kovra::inference
