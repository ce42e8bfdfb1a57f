#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/call_site.h"

#include "core/int128.h"

// Structured logging: one JSON object per line with the time, the level, the
// fields (the message among them), the target and, inside spans, the current
// span and the list of entered spans, e.g.
//   kovra::log::warn("kovra_daemon", "ledger append failed", {{"error", e.message()}});
// Events below the filter's level for their target cost one comparison.
//
// Spans name a period of work ("process_work_request"). Every event emitted
// while a span is entered carries it; when a span ends it is handed to the
// span sink (the trace exporter, when one is installed).
//
// Which spans are entered is a property of the running code path, kept per
// thread. Synchronous code enters a span with a scoped guard (Span::enter).
// A coroutine cannot hold such a guard across a suspension, since other
// coroutines run on the thread meanwhile; coroutines carry their span stack
// in their executor instead (runtime/span_executor.h), which installs it for
// every resumption and removes it when the coroutine suspends.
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

class Span;

// A finished span as the span sink receives it. Ids are random; a span
// started while another is entered belongs to that span's trace.
struct SpanRecord {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  std::optional<std::array<uint8_t, 8>> parent_span_id;
  Level level = Level::kInfo;
  std::string target;
  std::string name;
  std::vector<Field> fields;
  int64_t start_unix_nanos = 0;
  int64_t end_unix_nanos = 0;
};

namespace detail {
struct SpanState;
struct StackNode;
}  // namespace detail

// An immutable stack of entered spans, outermost at the bottom. Copying is
// cheap (one shared pointer); pushing shares the rest of the stack.
class SpanStack {
 public:
  SpanStack() = default;

  // The stack entered on the calling thread right now.
  static SpanStack current();

  // This stack with span on top. A disabled span leaves it unchanged.
  SpanStack with(const Span& span) const;

  bool empty() const { return top_ == nullptr; }
  bool same_as(const SpanStack& other) const { return top_ == other.top_; }

  // Installs a stack as the calling thread's current one for the guard's
  // lifetime and restores the previous one afterwards. Guards must end in
  // the reverse order of their start, on the thread that started them, and
  // must never live across a co_await.
  class [[nodiscard]] Installed {
   public:
    explicit Installed(SpanStack stack);
    ~Installed();
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

   private:
    std::shared_ptr<const detail::StackNode> previous_;
  };

 private:
  friend std::string render_spans(const SpanStack&);
  friend class Span;
  std::shared_ptr<const detail::StackNode> top_;
};

// A span handle. Copies share one span; the span ends when the last copy
// (including those held by entered stacks and executors) is gone. A span
// whose level is off for its target is disabled: entering it changes
// nothing, and it is neither logged nor exported, but code runs the same.
class Span {
 public:
  Span() = default;  // a disabled span
  Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields);

  bool enabled() const { return state_ != nullptr; }

  // Enters the span on the calling thread until the guard ends. For
  // synchronous code only; see SpanStack::Installed.
  SpanStack::Installed enter() const { return SpanStack::Installed(SpanStack::current().with(*this)); }

 private:
  friend class SpanStack;
  std::shared_ptr<detail::SpanState> state_;
};

// Receives every span that ends, on the thread where its last handle went.
// An empty function removes the sink. The sink must not block.
void set_span_sink(std::function<void(SpanRecord)> sink);

// Where lines go: standard output by default. Tests install their own sink;
// an empty function restores standard output. The sink receives one line
// without its line feed.
void set_sink(std::function<void(std::string_view line)> sink);

// Every event carries its call site: repeated lines of one site are
// limited to a number and a number of bytes per interval (set_rate_limit),
// and one line with the message "similar log lines suppressed" and the
// fields `event` (the text of the last line left out), `suppressed` (how
// many) and `seconds` (the interval) reports each interval that left lines
// out.
//
// Texts often carry what a client or peer sent (an id, a peer's error), so
// the message and every text field value (span fields included) is cut at
// kMaxFieldBytes, on a UTF-8 character boundary, and ends with the marker
// "... (N bytes left out)" when it was.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
          CallSite where = CallSite::current());
void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields,
          CallSite where = CallSite::current());

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                  CallSite where = CallSite::current()) {
  emit(Level::kError, target, message, fields, where);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                 CallSite where = CallSite::current()) {
  emit(Level::kWarn, target, message, fields, where);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                 CallSite where = CallSite::current()) {
  emit(Level::kInfo, target, message, fields, where);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                  CallSite where = CallSite::current()) {
  emit(Level::kDebug, target, message, fields, where);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                  CallSite where = CallSite::current()) {
  emit(Level::kTrace, target, message, fields, where);
}

// The longest text value written whole; see emit.
inline constexpr std::size_t kMaxFieldBytes = 1024;

// Lines, and bytes of lines (line feed included), one call site may write
// per interval before the rest are counted instead (default 500 lines and
// 1 MiB per 10 s); 0 lines turns the limit off, 0 bytes the byte budget
// only. Resets the counts. Thread-safe.
inline constexpr std::size_t kDefaultLinesPerSite = 500;
inline constexpr std::size_t kDefaultBytesPerSite = std::size_t{1} << 20;
inline constexpr std::chrono::seconds kDefaultRateWindow{10};
void set_rate_limit(std::size_t lines, std::chrono::steady_clock::duration window,
                    std::size_t bytes = kDefaultBytesPerSite);

// Writes the report line of every interval that is over and left lines
// out. Reports are also written at the site's next line and, when anything
// logs, once a second; a long-running program calls this now and then so
// that a flood that stopped is reported even when nothing else logs.
void flush_suppressed();

// The JSON line for an event at the given time (RFC 3339 UTC with
// microseconds), without a line feed, its texts cut as emit states.
// Exposed for tests.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields, int64_t unix_micros);
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields, int64_t unix_micros, const SpanStack& spans);

// The span keys of a line for the given stack: empty for an empty stack,
// else ,"span":{...},"spans":[{...},...] with the innermost span first in
// "span" and last in "spans". Exposed for tests.
std::string render_spans(const SpanStack& spans);

}  // namespace kovra::log
