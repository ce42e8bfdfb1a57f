/*
 * Wrapping copies rather than changes: the old message goes to the front of a new cause list, so
 * the list stays outermost first and the report can print it from front to back.
 */
#include "core/error.h"

namespace kovra {

Error Error::context(std::string outer) const {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(message_);
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  return Error(std::move(outer), std::move(causes));
}

std::string Error::report() const {
  std::string out = "Error: " + message_ + "\n";
  if (!causes_.empty()) {
    out += "\nCaused by:\n";
    if (causes_.size() == 1) {
      out += "    " + causes_[0] + "\n";
    } else {
      for (size_t i = 0; i < causes_.size(); ++i) {
        out += "    " + std::to_string(i) + ": " + causes_[i] + "\n";
      }
    }
  }
  return out;
}

}  // namespace kovra
