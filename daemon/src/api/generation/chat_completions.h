#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"
#include "inference/generation.h"
#include "inference/scout_settings.h"

// POST "/v1/chat/completions": one JSON answer, or server-sent events when
// the body asks for a stream.
namespace kovra::inference {

// A streamed answer's events wait for its client in a buffer of their own,
// never holding the engine: at most this many bytes of them not yet
// written (and this many events). A client further behind ends the
// generation; what is queued, the final chunk and "[DONE]" still go out.
inline constexpr size_t kStreamBufferBytes = 256 * 1024;
inline constexpr size_t kStreamBufferEvents = 4096;

// Everything a streamed answer needs that takes no engine.
struct ChatJob {
  std::string request_id;
  std::string prompt;
  std::optional<std::string> model;
  uint32_t budget = 256;
  bool speculative = false;
  ScoutSettings settings;
  // Asked between steps of a whole answer: true once its caller has gone,
  // which ends generation. None: never asked.
  std::function<bool()> caller_gone;
  // The source the request came from (http::source_of): the engine is
  // shared in turns between sources.
  std::string caller;
  // The most bytes of text the answer takes (kMaxAnswerBytes on the route).
  size_t max_answer_bytes = kMaxAnswerBytes;
};


struct StreamTimings {
  // A ":" comment goes out after this long without an event.
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
  // A write the client does not take within this is the end of the stream:
  // the engine is released as if the client had gone.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  // Bytes of events the client may fall behind by (kStreamBufferBytes on
  // the route).
  size_t buffer_bytes = kStreamBufferBytes;
};

// True when the header value is "speculative" in any ASCII case, exactly
// 11 visible ASCII bytes (tabs allowed).
bool is_speculative_mode(std::string_view header_value);

// The route handler. A body that is not a chat request gets the JSON
// extraction's refusal. Request ids are next_chat_request_id().
boost::asio::awaitable<api::http::Reply> chat_completions_handler(api::AppState state, api::http::Request& request);

// The whole answer (status 200 always): in the caller's turns on the
// engine (engine_turns.h) the prompt is tokenized; in speculative mode scout work is queued and a draft
// awaited; a draft is verified and its accepted text is followed by the
// greedy continuation after it, within one budget; otherwise greedy
// generation from the prompt. Generation ends at the budget, at
// kMaxAnswerBytes of text, or once job.caller_gone says the caller left.
boost::asio::awaitable<std::string> whole_chat_answer(api::AppState state, ChatJob job);

// The streamed answer on the request's connection, which it takes over:
// content chunks, the final chunk and "[DONE]", one event per piece. The
// engine steps run ahead of the client by at most the stream's buffer
// (kStreamBufferBytes); a client that falls further behind or leaves ends
// the generation and frees the engine. The pieces of one answer hold at
// most kMaxAnswerBytes, as a whole answer's do.
boost::asio::awaitable<api::http::Reply> serve_chat_stream(api::AppState state, api::http::Request& request,
                                                           ChatJob job, StreamTimings timings = {});

// Queues scout work for the request (the work queue copy, then the work
// channel, waiting for room); a closed channel logs WARN "failed to
// broadcast work: channel closed". Work that the broadcast routes would
// refuse (caller_work_refusal: a prompt over 16,000 bytes, say) is not
// queued: INFO "scout work not offered: <reason>" and false, and the
// request is then answered by local generation without waiting on scouts.
boost::asio::awaitable<bool> offer_scout_work(const api::AppState& state, const ChatJob& job);

}  // namespace kovra::inference
