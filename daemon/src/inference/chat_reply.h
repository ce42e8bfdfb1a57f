#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/int128.h"

// The JSON texts a chat completion answers with, compact with sorted keys.
namespace kovra::inference {

// Model name echoed when the request names none.
inline constexpr const char* kDefaultChatModel = "kovra-hybrid";
inline constexpr const char* kNoEngineText = "No model engine loaded in this daemon";

// Whole seconds of a millisecond clock reading.
uint64_t unix_seconds(u128 now_ms);

// {"choices":[{"finish_reason":"stop","index":0,"message":{"content":..,
// "role":"assistant"}}],"created":..,"id":..,"model":..,"object":
// "chat.completion","usage":{all three 0}}
std::string chat_completion_json(std::string_view id, const std::optional<std::string>& model,
                                 std::string_view content, uint64_t created_s);

// One "chat.completion.chunk": a content chunk ({"content": piece},
// finish_reason null) or, without content, the final chunk ({} and
// "stop").
std::string chat_chunk_json(std::string_view id, const std::optional<std::string>& model,
                            const std::optional<std::string_view>& content, uint64_t created_s);

// {"error":"No model engine loaded in this daemon"}
std::string no_engine_event_json();

}  // namespace kovra::inference
