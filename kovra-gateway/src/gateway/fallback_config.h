#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovra::gateway {

// Where the central fallback service lives and how many prompt tokens make
// a prompt long (strictly more than long_context_threshold).
struct FallbackConfig {
  std::string api_url;
  uint64_t long_context_threshold = 1024;
};

// One call to the central fallback service.
struct FallbackRequest {
  std::string request_id;
  std::string prompt;
  // Extra context appended after the prompt; the work path leaves it empty.
  std::vector<std::string> context_parts;
  uint64_t token_count = 0;
};

}  // namespace kovra::gateway
