/*
 * Turns a list of bounded texts into one refusal message, or none.
 */
#include "api/text_bounds.h"

namespace kovra::api {

std::optional<std::string> text_too_long(std::initializer_list<BoundedText> texts) {
  for (const BoundedText& t : texts) {
    // Counts bytes, not characters; with a bound of 128, 128 passes and 129 is refused.
    if (t.text.size() > t.max_bytes) {
      return std::string(t.field) + " too long: at most " + std::to_string(t.max_bytes) + " bytes";
    }
  }
  return std::nullopt;
}

}  // namespace kovra::api
