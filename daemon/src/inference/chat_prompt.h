#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "inference/kovra_engine.h"
#include "wire/chat_request.h"

namespace kovra::inference {

// Id the tokenizer may put in front of a text; dropped from the prompt.
inline constexpr int32_t kBeginOfTextId = 128000;
// Most prompt ids kept from the tokenizer.
inline constexpr uint32_t kPromptTokenCapacity = 4096;

// The prompt text of a chat: "<|begin_of_text|>", then per message
// "<|start_header_id|>" role "<|end_header_id|>\n\n" content "<|eot_id|>",
// then "<|start_header_id|>assistant<|end_header_id|>\n\n". Roles and
// contents pass through untouched (no escaping, trimming or checks).
std::string format_chat_prompt(std::span<const wire::ChatMessage> messages);

// The prompt's ids: at most kPromptTokenCapacity of them, with one leading
// kBeginOfTextId removed. Errors are the engine binding's ("Tokenization
// failed", or the NUL-byte text); each is also logged at WARN, since the
// callers answer without saying why.
Result<std::vector<int32_t>> tokenize_prompt(KovraEngine& engine, std::string_view prompt);

}  // namespace kovra::inference
