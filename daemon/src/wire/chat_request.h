#pragma once

// The body of POST "/v1/chat/completions". Only read, never written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/json/record.h"
#include "wire/caller_lists.h"
#include "wire/caller_texts.h"

namespace kovra::wire {

struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

constexpr auto json_schema(json::Tag<ChatMessage>) {
  return json::record<ChatMessage>("ChatMessage", json::field("role", &ChatMessage::role),
                                   json::field<json::Text<kMaxChatContentBytes>>("content", &ChatMessage::content));
}

// max_tokens and max_new_tokens are kept side by side as sent; which one
// governs is the chat handler's choice.
struct ChatRequest {
  std::optional<std::string> model;
  std::vector<ChatMessage> messages;
  std::optional<bool> stream;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_new_tokens;
};

constexpr auto json_schema(json::Tag<ChatRequest>) {
  using R = ChatRequest;
  using json::field;
  return json::record<R>("ChatRequest", field("model", &R::model),
                         field<json::ListOf<json::Codec<ChatMessage>, kMaxChatMessages>>("messages", &R::messages), field("stream", &R::stream),
                         field("max_tokens", &R::max_tokens),
                         field("max_new_tokens", &R::max_new_tokens));
}

}  // namespace kovra::wire
