#pragma once

// The one message a client sends on "/ws/generate": one JSON value per text
// frame, only white space after it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json/record.h"
#include "wire/caller_texts.h"

namespace kovra::wire {

struct WsGenerateRequest {
  std::optional<std::string> request_id;
  std::optional<std::string> prompt;
  std::optional<std::string> prompt_context;
  std::optional<std::uint32_t> max_new_tokens;
  bool operator==(const WsGenerateRequest&) const = default;
};

constexpr auto json_schema(json::Tag<WsGenerateRequest>) {
  using R = WsGenerateRequest;
  using json::field;
  return json::record<R>("WsGenerateRequest", field("request_id", &R::request_id),
                         field<json::OptionalText<kMaxPromptFieldBytes>>("prompt", &R::prompt),
                         field<json::OptionalText<kMaxPromptFieldBytes>>("prompt_context", &R::prompt_context),
                         field("max_new_tokens", &R::max_new_tokens));
}

// Reads one frame's text; the error's text() is what the client is told
// after "invalid request: ". Its strings are bounded as a body's are.
json::JsonReadResult<WsGenerateRequest> read_ws_generate_request(std::string_view frame);

}  // namespace kovra::wire
