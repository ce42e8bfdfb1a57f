#include "core/log.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <span>

namespace kovra::log {
namespace {

struct Sink {
  std::shared_mutex mu;
  Filter filter;
  std::function<void(std::string_view)> out;
  std::mutex write_mu;
};

Sink& sink() {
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

void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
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
  out.push_back('"');
}

void append_value(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_escaped(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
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

}  // namespace

bool Filter::enabled(Level level, std::string_view target) const {
  size_t best_len = 0;
  const std::optional<Level>* best = &default_level;
  bool found = false;
  for (const auto& [name, lvl] : targets) {
    bool matches = target == name ||
                   (target.size() > name.size() && target.substr(0, name.size()) == name &&
                    target.substr(name.size(), 2) == "::");
    if (matches && (!found || name.size() >= best_len)) {
      best = &lvl;
      best_len = name.size();
      found = true;
    }
  }
  return best->has_value() && static_cast<int>(level) <= static_cast<int>(**best);
}

std::optional<Filter> parse_filter(std::string_view directives) {
  Filter f;
  f.default_level = Level::kError;
  bool any = false;
  size_t pos = 0;
  while (pos <= directives.size()) {
    size_t comma = directives.find(',', pos);
    std::string_view entry = directives.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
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
      auto lvl = parse_level(entry.substr(eq + 1));
      if (!lvl || eq == 0) return std::nullopt;
      f.targets.emplace_back(std::string(entry.substr(0, eq)), *lvl);
    }
    any = true;
  }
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
  std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char ts[48];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(unix_micros % 1000000));
  std::string out;
  out.reserve(128 + message.size());
  out += "{\"timestamp\":\"";
  out += ts;
  out += "\",\"level\":\"";
  out += level_name(level);
  out += "\",\"fields\":{\"message\":";
  append_escaped(out, message);
  for (const auto& f : fields) {
    out.push_back(',');
    append_escaped(out, f.key);
    out.push_back(':');
    append_value(out, f.value);
  }
  out += "},\"target\":";
  append_escaped(out, target);
  out.push_back('}');
  return out;
}

void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  Sink& s = sink();
  std::function<void(std::string_view)> out;
  {
    std::shared_lock lock(s.mu);
    if (!s.filter.enabled(level, target)) return;
    out = s.out;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string line = format_line(level, target, message, fields,
                                 static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
  if (out) {
    out(line);
    return;
  }
  line.push_back('\n');
  std::lock_guard lock(s.write_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  emit(level, target, message, std::vector<Field>(fields));
}

}  // namespace kovra::log
