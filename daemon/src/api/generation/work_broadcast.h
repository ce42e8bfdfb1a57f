#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "codec/json/value.h"
#include "wire/work.h"

// The work broadcast: admission, the token count and the routing of a
// work item, to the peers or (for a long prompt) to the central fallback.
namespace kovra::inference {

// Most work items kept in AppState::work_queue.
inline constexpr size_t kWorkQueueKept = 1024;
// Most ids counted for a work item's prompt.
inline constexpr uint32_t kWorkTokenCountLimit = 8192;

// The admission check of a work item a caller hands the node (the
// broadcast routes, the generation WebSocket, a speculative chat): the
// request id is bounded as the other stored ids are ("request_id too long:
// at most 128 bytes"), since the queue and the scouts keep it with every
// item; then validate_work_request.
std::optional<std::string> caller_work_refusal(const wire::WorkRequest& request);

// Appends a copy at the tail and drops from the head beyond 1024.
boost::asio::awaitable<void> keep_in_work_queue(const api::AppState& state, wire::WorkRequest request);

// The logic behind POST "/broadcast-work" and "/signed/broadcast-work".
// Never fails: every outcome is one of the answers
//   {"detail": <caller_work_refusal or participation reason>, "ok": false}
//   {"detail":"queued for gossipsub publish","ok":true}
//   {"detail":"channel error: channel closed","ok":false}
//   {"fallback":true,"ok":true,"reason":"LongContext","result": <text>}
//   {"detail":"fallback failed: <error>","ok":false}
// A prompt of more engine tokens (at most 8192 counted; 0 without an
// engine or when the tokenizer fails, which is logged at WARN) than the
// long-context threshold goes to the central fallback and nowhere else.
// Holds one lock at a time and none across the fallback call or the send.
boost::asio::awaitable<json::JsonValue> process_work_request(api::AppState state, wire::WorkRequest request);

}  // namespace kovra::inference
