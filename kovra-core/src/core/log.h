#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/int128.h"

// Structured logging: one JSON object per line with the time, the level, the
// fields (the message among them) and the target, e.g.
//   kovra::log::warn("kovra_daemon", "ledger append failed", {{"error", e.message()}});
// Events below the filter's level for their target cost one comparison.
namespace kovra::log {

enum class Level { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

using Value = std::variant<std::string, int64_t, uint64_t, double, bool>;

struct Field {
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v) {}
  Field(std::string k, double v) : key(std::move(k)), value(v) {}
  Field(std::string k, int v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Field(std::string k, long v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Field(std::string k, long long v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Field(std::string k, unsigned v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Field(std::string k, unsigned long v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Field(std::string k, unsigned long long v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Field(std::string k, u128 v) : key(std::move(k)), value(u128_to_string(v)) {}
  std::string key;
  Value value;
};

// A filter: a default level plus per-target levels. A target directive
// matches the target itself and every target below it ("a" matches "a::b").
// The longest matching directive wins.
struct Filter {
  std::optional<Level> default_level = Level::kInfo;  // none: everything off
  std::vector<std::pair<std::string, std::optional<Level>>> targets;

  bool enabled(Level level, std::string_view target) const;
};

// Parses "info", "warn,kovra_daemon=debug", "off": a bare level sets the
// default; "target=level" entries set a target. Returns none when any entry
// is not understood, so the caller can fall back.
std::optional<Filter> parse_filter(std::string_view directives);

// Replaces the process-wide filter. Thread-safe.
void set_filter(Filter filter);
bool enabled(Level level, std::string_view target);

// Where lines go: standard output by default. Tests install their own sink;
// an empty function restores standard output. The sink receives one line
// without its line feed.
void set_sink(std::function<void(std::string_view line)> sink);

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::kError, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::kWarn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::kInfo, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::kDebug, target, message, fields);
}

// The JSON line for an event at the given time (RFC 3339 UTC with
// microseconds), without a line feed. Exposed for tests.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields, int64_t unix_micros);

}  // namespace kovra::log
