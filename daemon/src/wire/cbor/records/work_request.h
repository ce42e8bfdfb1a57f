#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/int128.h"

namespace kovra::wire {

// A scout work item. The JSON forms live with the other JSON records; this
// header carries only the plain record so the CBOR codec can stand alone.
struct WorkRequest {
  std::string request_id;
  std::string prompt_context;
  int32_t min_tokens = 0;
  std::optional<u128> created_at_ms;

  bool operator==(const WorkRequest&) const = default;
};

}  // namespace kovra::wire
