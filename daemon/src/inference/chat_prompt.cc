/*
 * Turns a chat into one prompt string, then that string into token ids through the engine;
 * tokenizer failures are logged here and handed back as the same error.
 */
#include "inference/chat_prompt.h"

#include "core/log.h"

namespace kovra::inference {
namespace {
constexpr const char* kPromptLogTarget = "kovra_daemon::inference";
}  // namespace

std::string format_chat_prompt(std::span<const wire::ChatMessage> messages) {
  std::string prompt = "<|begin_of_text|>";
  for (const wire::ChatMessage& message : messages) {
    prompt += "<|start_header_id|>";
    prompt += message.role;
    prompt += "<|end_header_id|>\n\n";
    prompt += message.content;
    prompt += "<|eot_id|>";
  }
  prompt += "<|start_header_id|>assistant<|end_header_id|>\n\n";
  return prompt;
}

Result<std::vector<int32_t>> tokenize_prompt(KovraEngine& engine, std::string_view prompt) {
  auto tokens = engine.tokenize(prompt, kPromptTokenCapacity);
  if (!tokens.ok()) {
    log::warn(kPromptLogTarget, "prompt tokenization failed",
              {{"error", tokens.error().message()}, {"prompt_bytes", prompt.size()}});
    return tokens.error();
  }
  std::vector<int32_t> ids = std::move(tokens.value());
  // The capacity applies before this drop, so a full 4096-id result that starts with
  // kBeginOfTextId comes back as 4095 ids.
  if (!ids.empty() && ids.front() == kBeginOfTextId) ids.erase(ids.begin());
  return ids;
}

}  // namespace kovra::inference
