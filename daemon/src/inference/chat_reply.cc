/*
 * Builds the JSON texts for a whole chat answer, for streamed chunks and for the case without an
 * engine. Both answer builders make one choice object, wrap it in an array and share the same rule
 * for the model name. The functions hold no state; the caller supplies the id and the creation
 * time, so chunks of one answer agree only if it passes the same values each time.
 */
#include "inference/chat_reply.h"

#include "codec/json/value.h"

namespace kovra::inference {
namespace {

using json::json_object;
using json::JsonValue;

// Only an absent model gets the default; a present but empty name is echoed as "".
JsonValue model_value(const std::optional<std::string>& model) {
  return JsonValue(model ? *model : std::string(kDefaultChatModel));
}

JsonValue single(JsonValue choice) {
  JsonValue choices = JsonValue::array();
  choices.push_back(std::move(choice));
  return choices;
}

}  // namespace

// The division truncates, so 1999 ms gives 1.
uint64_t unix_seconds(u128 now_ms) { return static_cast<uint64_t>(now_ms / 1000); }

std::string chat_completion_json(std::string_view id, const std::optional<std::string>& model,
                                 std::string_view content, uint64_t created_s) {
  JsonValue choice = json_object({{"finish_reason", "stop"},
                                  {"index", 0},
                                  {"message", json_object({{"content", content}, {"role", "assistant"}})}});
  return json_object({{"choices", single(std::move(choice))},
                      {"created", created_s},
                      {"id", id},
                      {"model", model_value(model)},
                      {"object", "chat.completion"},
                      {"usage", json_object({{"completion_tokens", 0}, {"prompt_tokens", 0}, {"total_tokens", 0}})}})
      .to_compact();
}

std::string chat_chunk_json(std::string_view id, const std::optional<std::string>& model,
                            const std::optional<std::string_view>& content, uint64_t created_s) {
  // Presence decides the kind of chunk, not length: an empty piece still gives a content chunk
  // with a null finish_reason, and only nullopt gives the closing one.
  JsonValue choice = content ? json_object({{"delta", json_object({{"content", *content}})},
                                            {"finish_reason", nullptr},
                                            {"index", 0}})
                             : json_object({{"delta", JsonValue::object()}, {"finish_reason", "stop"}, {"index", 0}});
  return json_object({{"choices", single(std::move(choice))},
                      {"created", created_s},
                      {"id", id},
                      {"model", model_value(model)},
                      {"object", "chat.completion.chunk"}})
      .to_compact();
}

std::string no_engine_event_json() { return json_object({{"error", kNoEngineText}}).to_compact(); }

}  // namespace kovra::inference
