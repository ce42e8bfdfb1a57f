#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kovra::json {

// What kind of failure a read met: malformed JSON text, input that ended
// inside a value, well-formed JSON that does not fit the record, or a value
// whose decoded form the reader's memory could not hold.
enum class JsonErrorCategory { syntax, eof, data, memory };

// One step from the top value down to the value at which a read failed.
struct JsonPathStep {
  enum class Kind { key, index, unknown };
  Kind kind = Kind::unknown;
  std::string key;        // for Kind::key
  std::size_t index = 0;  // for Kind::index

  bool operator==(const JsonPathStep&) const = default;
};

// The result of every failed JSON read.
struct JsonReadError {
  std::string message;     // e.g. "missing field `content`"
  std::size_t line = 0;    // 1-based; 0 when the error has no position
  std::size_t column = 0;
  JsonErrorCategory category = JsonErrorCategory::syntax;
  std::vector<JsonPathStep> path;  // filled by the body reader only

  // "messages[0].content"; empty when the path is empty.
  std::string path_text() const;

  // The message followed by " at line L column C" when there is a position.
  std::string positioned_message() const;

  // The full text: "<path>: " (only when the path holds a key or index
  // step) followed by positioned_message().
  std::string text() const;
};

}  // namespace kovra::json
