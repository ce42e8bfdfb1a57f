/*
 * Checks a work request field by field and returns the first reason to refuse it, or none.
 */
#include "inference/work_validation.h"

#include "core/white_space.h"

namespace kovra::inference {

std::optional<std::string> validate_work_request(const wire::WorkRequest& request) {
  if (is_blank(request.request_id)) return "request_id is required";
  if (is_blank(request.prompt_context)) return "prompt_context is required";
  // size() counts bytes, so multi-byte characters reach the limit sooner.
  if (request.prompt_context.size() > kMaxPromptContextBytes) return "prompt_context exceeds 16k characters";
  if (request.min_tokens < 1 || request.min_tokens > 1024) return "min_tokens must be in range 1..=1024";
  return std::nullopt;
}

}  // namespace kovra::inference
