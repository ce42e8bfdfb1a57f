/*
 * Renders a failed read as text, joining the path to the failing value, the message and the
 * position. text() builds on the other two methods.
 */
#include "codec/json/read_error.h"

namespace kovra::json {

std::string JsonReadError::path_text() const {
  std::string out;
  bool first = true;
  for (const JsonPathStep& step : path) {
    switch (step.kind) {
      case JsonPathStep::Kind::index:
        out += '[';
        out += std::to_string(step.index);
        out += ']';
        break;
      case JsonPathStep::Kind::key:
        if (!first) out += '.';
        out += step.key;
        break;
      // An unknown step still takes a place in the path, so key `a` followed by one gives `a.?`.
      case JsonPathStep::Kind::unknown:
        if (!first) out += '.';
        out += '?';
        break;
    }
    first = false;
  }
  return out;
}

std::string JsonReadError::positioned_message() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonReadError::text() const {
  // A path made up of unknown steps alone would print just question marks, so it is left out.
  bool named = false;
  for (const JsonPathStep& step : path) {
    if (step.kind != JsonPathStep::Kind::unknown) named = true;
  }
  if (!named) return positioned_message();
  return path_text() + ": " + positioned_message();
}

}  // namespace kovra::json
