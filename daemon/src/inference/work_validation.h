#pragma once

#include <optional>
#include <string>

#include "wire/cbor/records/work_request.h"

namespace kovra::inference {

// Longest prompt_context accepted, in bytes.
inline constexpr size_t kMaxPromptContextBytes = 16000;

// The admission check of a work item before it is counted, queued or
// published: none when acceptable, else the first failing reason of
// "request_id is required", "prompt_context is required" (each: empty or
// Unicode white space only), "prompt_context exceeds 16k characters" (more
// than 16000 bytes) and "min_tokens must be in range 1..=1024".
std::optional<std::string> validate_work_request(const wire::WorkRequest& request);

}  // namespace kovra::inference
