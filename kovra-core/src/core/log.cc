/*
 * Turns events into JSON lines and periods of work into span records. An event passes the filter,
 * a first look at the rate limiter, formatting and the limiter's final decision, and then goes to
 * the installed sink or standard output. Process-wide settings sit in one shared object, while the
 * stack of entered spans is kept per thread and is read when a line is formatted or a span is
 * created. Callbacks are copied out under the lock and called after its release, so that they may
 * log or change settings themselves.
 */
#include "core/log.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <span>

#include "core/log_rate_limit.h"
#include "core/utf8.h"

namespace kovra::log {
namespace {

// mu guards the filter and both callbacks, shared for reading and exclusive for replacing.
// limit_mu guards the limiter, and write_mu keeps lines on standard output whole. The functions
// below take these locks one after another, not nested; keep it so, or a lock order has to be
// settled.
struct Sink {
  std::shared_mutex mu;
  Filter filter;
  std::function<void(std::string_view)> out;
  std::function<void(SpanRecord)> span_out;
  std::mutex write_mu;
  std::mutex limit_mu;
  LineRateLimiter limiter;
};

Sink& sink() {
  // Built on first use, so logging from another file's static initialisation finds it ready.
  static Sink s;
  return s;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "INFO";
}

// The two layers of optional mean different things: an empty outer one is a word that is no level,
// an empty inner one is the valid level "off".
std::optional<std::optional<Level>> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "off") return std::optional<Level>{};
  if (lower == "error") return Level::kError;
  if (lower == "warn") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

void append_escaped_chars(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

// For the program's own texts: keys, targets, span names.
void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  append_escaped_chars(out, s);
  out.push_back('"');
}

// For texts that may carry outside input: cut as log.h states.
void append_cut_text(std::string& out, std::string_view s) {
  // The cut comes before escaping, so the limit counts input bytes and no escape sequence is
  // split; the written text may be longer. An ASCII text of 1030 bytes keeps 1024 and ends with
  // "... (6 bytes left out)".
  const std::string_view kept = utf8_prefix(s, kMaxFieldBytes);
  out.push_back('"');
  append_escaped_chars(out, kept);
  if (kept.size() < s.size()) {
    out += "... (";
    out += std::to_string(s.size() - kept.size());
    out += " bytes left out)";
  }
  out.push_back('"');
}

void append_value(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_cut_text(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no notation for infinity or NaN. Finite values use to_chars, which gives the
          // shortest text that reads back as the same double and ignores the locale.
          if (!std::isfinite(x)) {
            out += "null";
          } else {
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, x);
            out.append(buf, r.ptr);
          }
        } else {
          out += std::to_string(x);
        }
      },
      v);
}

int64_t unix_nanos_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Span and trace ids only need to be unique, not secret.
template <size_t N>
std::array<uint8_t, N> random_id() {
  // One generator per thread, so drawing ids needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<uint8_t, N> id{};
  while (true) {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t r = rng();
      for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
    for (uint8_t b : id) {
      if (b != 0) return id;  // all zeroes is not a valid id
    }
  }
}

}  // namespace

namespace detail {

// Shared by all handles and stack nodes of one span; its destruction is the end of the span.
struct SpanState {
  SpanRecord record;
  std::string json;  // {"name":...,field...}, rendered once

  // Runs when the last reference goes, on whichever thread drops it. The callback is called
  // outside the lock, because it may log and so need the same mutex. Without a span sink the
  // record is simply dropped.
  ~SpanState() {
    std::function<void(SpanRecord)> out;
    {
      std::shared_lock lock(sink().mu);
      out = sink().span_out;
    }
    if (!out) return;
    record.end_unix_nanos = unix_nanos_now();
    out(std::move(record));
  }
};

// Nodes are not changed once built, so stacks can share their outer part across threads without
// locking. Each node also keeps its span alive.
struct StackNode {
  std::shared_ptr<SpanState> span;
  std::shared_ptr<const StackNode> outer;
};

}  // namespace detail

namespace {
// The calling thread's entered spans; see SpanStack::Installed.
thread_local std::shared_ptr<const detail::StackNode> current_top;
}  // namespace

SpanStack SpanStack::current() {
  SpanStack s;
  s.top_ = current_top;
  return s;
}

SpanStack SpanStack::with(const Span& span) const {
  // Returning the same stack for a disabled span means that every node has a span state, which the
  // Span constructor and render_spans dereference unchecked.
  if (!span.enabled()) return *this;
  SpanStack s;
  s.top_ = std::make_shared<const detail::StackNode>(detail::StackNode{span.state_, top_});
  return s;
}

SpanStack::Installed::Installed(SpanStack stack) {
  // The old top must be saved before it is overwritten; the guard is then its holder until the
  // destructor puts it back.
  previous_ = std::move(current_top);
  current_top = std::move(stack.top_);
}

// This may drop the last reference to the span and so end it. The assignment swaps the outer stack
// in first, so anything the span sink logs then no longer carries the ended span.
SpanStack::Installed::~Installed() { current_top = std::move(previous_); }

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields)
    : Span(level, target, name, std::vector<Field>(fields)) {}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  // Decided once, at creation: a later filter change neither enables nor disables an existing
  // span. The log:: prefix is needed because the plain name would find the member function.
  if (!log::enabled(level, target)) return;
  auto state = std::make_shared<detail::SpanState>();
  SpanRecord& r = state->record;
  // The parent is whatever this thread has entered at creation, not at entry. With no span
  // entered, a new trace starts and parent_span_id stays empty.
  if (current_top != nullptr) {
    const SpanRecord& parent = current_top->span->record;
    r.trace_id = parent.trace_id;
    r.parent_span_id = parent.span_id;
  } else {
    r.trace_id = random_id<16>();
  }
  r.span_id = random_id<8>();
  r.level = level;
  r.target = std::string(target);
  r.name = std::string(name);
  r.fields = std::move(fields);
  r.start_unix_nanos = unix_nanos_now();
  // Rendered here once, since each line logged inside the span repeats this text. It reads
  // r.fields because the parameter has been moved from.
  state->json = "{\"name\":";
  append_escaped(state->json, r.name);
  for (const auto& f : r.fields) {
    state->json.push_back(',');
    append_escaped(state->json, f.key);
    state->json.push_back(':');
    append_value(state->json, f.value);
  }
  state->json.push_back('}');
  state_ = std::move(state);
}

void set_span_sink(std::function<void(SpanRecord)> out) {
  std::unique_lock lock(sink().mu);
  sink().span_out = std::move(out);
}

std::string render_spans(const SpanStack& spans) {
  if (spans.empty()) return {};
  std::vector<const std::string*> chain;
  // Collected innermost first, then listed backwards. With b entered inside a, the chain is {b, a}
  // and the result is ,"span":b,"spans":[a,b].
  for (const detail::StackNode* n = spans.top_.get(); n != nullptr; n = n->outer.get()) chain.push_back(&n->span->json);
  std::string out = ",\"span\":";
  out += *chain.front();
  out += ",\"spans\":[";
  for (size_t i = chain.size(); i-- > 0;) {
    out += *chain[i];
    if (i != 0) out.push_back(',');
  }
  out.push_back(']');
  return out;
}

bool Filter::enabled(Level level, std::string_view target) const {
  size_t best_len = 0;
  const std::optional<Level>* best = &default_level;
  bool found = false;
  for (const auto& [name, lvl] : targets) {
    // The "::" test keeps a directive to whole path segments: "a" matches "a" and "a::b" but not
    // "ab".
    bool matches = target == name ||
                   (target.size() > name.size() && target.substr(0, name.size()) == name &&
                    target.substr(name.size(), 2) == "::");
    // Longer names win whatever their order in the list; of two equal names the later one wins.
    if (matches && (!found || name.size() >= best_len)) {
      best = &lvl;
      best_len = name.size();
      found = true;
    }
  }
  // An empty level means off. Levels grow with detail, so kDebug (4) passes a kTrace (5) threshold
  // but not kInfo (3).
  return best->has_value() && static_cast<int>(level) <= static_cast<int>(**best);
}

std::optional<Filter> parse_filter(std::string_view directives) {
  Filter f;
  // Applies when only targets are named: "kovra_daemon=debug" leaves all other targets at errors
  // only, unlike a default-built Filter, which starts at info.
  f.default_level = Level::kError;
  bool any = false;
  size_t pos = 0;
  // The bound is inclusive because a trailing comma leaves pos equal to the size, where substr
  // still gives an empty entry. After the last entry pos is set to size + 1, which ends the loop.
  while (pos <= directives.size()) {
    size_t comma = directives.find(',', pos);
    std::string_view entry = directives.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    entry = trim_spaces(entry);
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried first, so a word that is no level, such as "verbose", becomes a target
      // name. Of several bare levels the last one counts.
      if (auto lvl = parse_level(entry)) {
        f.default_level = *lvl;
      } else {
        // A bare target name enables everything for it.
        for (char c : entry) {
          if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return std::nullopt;
        }
        f.targets.emplace_back(std::string(entry), Level::kTrace);
      }
    } else {
      std::string_view name = trim_spaces(entry.substr(0, eq));
      auto lvl = parse_level(trim_spaces(entry.substr(eq + 1)));
      if (!lvl || name.empty()) return std::nullopt;
      f.targets.emplace_back(std::string(name), *lvl);
    }
    any = true;
  }
  // Empty or blank input, or commas alone, is treated like input that is not understood.
  if (!any) return std::nullopt;
  return f;
}

void set_filter(Filter filter) {
  std::unique_lock lock(sink().mu);
  sink().filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(sink().mu);
  return sink().filter.enabled(level, target);
}

void set_sink(std::function<void(std::string_view)> out) {
  std::unique_lock lock(sink().mu);
  sink().out = std::move(out);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields, int64_t unix_micros) {
  return format_line(level, target, message, fields, unix_micros, SpanStack());
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields, int64_t unix_micros, const SpanStack& spans) {
  // Splits the time into whole seconds and a remainder: 1500000 gives 1 and 500000, written as
  // 1970-01-01T00:00:01.500000Z.
  std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char ts[48];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(unix_micros % 1000000));
  std::string out;
  out.reserve(128 + std::min(message.size(), kMaxFieldBytes));
  out += "{\"timestamp\":\"";
  out += ts;
  out += "\",\"level\":\"";
  out += level_name(level);
  out += "\",\"fields\":{\"message\":";
  append_cut_text(out, message);
  for (const auto& f : fields) {
    out.push_back(',');
    append_escaped(out, f.key);
    out.push_back(':');
    append_value(out, f.value);
  }
  out += "},\"target\":";
  append_escaped(out, target);
  // Brings its own leading comma, or nothing at all when no span is entered.
  out += render_spans(spans);
  out.push_back('}');
  return out;
}

namespace {

void write_line(std::string line, const std::function<void(std::string_view)>& out) {
  // An installed sink is called without write_mu, so it must cope with calls from several threads
  // at once.
  if (out) {
    out(line);
    return;
  }
  line.push_back('\n');
  std::lock_guard lock(sink().write_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int64_t unix_micros_now() { return unix_nanos_now() / 1000; }

// The lines of the reports are collected under the limiter's mutex and
// written after it is released.
std::vector<std::string> reports_of(std::vector<LineRateLimiter::Suppressed>& found, std::chrono::nanoseconds window) {
  std::vector<std::string> lines;
  const double seconds = std::chrono::duration<double>(window).count();
  for (const auto& r : found) {
    // Reports are built without spans and go straight to write_line, so they do not count against
    // a budget.
    const Field fields[] = {{"event", r.message}, {"suppressed", r.count}, {"seconds", seconds}};
    lines.push_back(format_line(r.level, r.target, "similar log lines suppressed", fields, unix_micros_now()));
  }
  return lines;
}

}  // namespace

void set_rate_limit(std::size_t lines, std::chrono::steady_clock::duration window, std::size_t bytes) {
  std::lock_guard lock(sink().limit_mu);
  // configure takes the bytes before the window, the reverse of this function's order.
  sink().limiter.configure(lines, bytes, window);
}

void flush_suppressed() {
  Sink& s = sink();
  std::vector<LineRateLimiter::Suppressed> found;
  std::chrono::nanoseconds window{};
  {
    std::lock_guard lock(s.limit_mu);
    s.limiter.flush(LineRateLimiter::Clock::now(), [&](const auto& r) { found.push_back(r); });
    // Read under the same lock as the flush, so the reported seconds belong to the limits then in
    // force.
    window = s.limiter.window();
  }
  if (found.empty()) return;
  std::function<void(std::string_view)> out;
  {
    std::shared_lock lock(s.mu);
    out = s.out;
  }
  for (auto& line : reports_of(found, window)) write_line(std::move(line), out);
}

void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields,
          CallSite where) {
  Sink& s = sink();
  std::function<void(std::string_view)> out;
  {
    std::shared_lock lock(s.mu);
    // The filter and the callback are read under one lock. An emit already past this point may
    // still call the old sink after set_sink has returned.
    if (!s.filter.enabled(level, target)) return;
    out = s.out;
  }
  // A site that has spent its budget skips the formatting; otherwise the
  // line is formatted first, since the byte budget needs its length.
  {
    std::lock_guard lock(s.limit_mu);
    if (s.limiter.refuses_early(where, utf8_prefix(message, kMaxFieldBytes), LineRateLimiter::Clock::now())) return;
  }
  std::string line = format_line(level, target, message, fields, unix_micros_now(), SpanStack::current());
  std::vector<LineRateLimiter::Suppressed> found;
  std::chrono::nanoseconds window{};
  bool admitted = true;
  {
    // The lock was free during formatting, so other threads may have used up the budget; this
    // decision is the final one. The + 1 counts the line feed: a line of 200 bytes is charged as
    // 201.
    std::lock_guard lock(s.limit_mu);
    admitted = s.limiter.admit(where, level, target, utf8_prefix(message, kMaxFieldBytes), line.size() + 1,
                               LineRateLimiter::Clock::now(), [&](const auto& r) { found.push_back(r); });
    window = s.limiter.window();
  }
  // Reports about earlier lines go out before this line, and also when this line itself is
  // refused.
  if (!found.empty()) {
    for (auto& report : reports_of(found, window)) write_line(std::move(report), out);
  }
  if (!admitted) return;
  write_line(std::move(line), out);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
          CallSite where) {
  // Avoids copying the fields into a vector for events that are filtered out; the other overload
  // tests the filter again.
  if (!enabled(level, target)) return;
  emit(level, target, message, std::vector<Field>(fields), where);
}

}  // namespace kovra::log
