#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/call_site.h"

namespace kovra::log {

enum class Level;

// Limits how many lines, and how many bytes, one call site may write per
// interval, so that a peer or client repeating one bad input cannot flood
// the log. A site's events pass while the window holds fewer than `lines`
// of its lines and its next line still fits in `bytes`; the rest are
// counted, and when the window is over one summary line reports how many
// were left out. The byte budget is what bounds a site whose lines carry
// large caller input: `lines` alone would admit 500 lines of any length. A
// site that logs once per real event at a modest rate is never touched.
//
// Windows start at a site's first event and are checked lazily: at the
// site's next event, on any event once per second, and on flush(). Not
// thread-safe on its own; the logger calls it under its own mutex.
class LineRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // What to report for a window that ended with lines left out.
  struct Suppressed {
    Level level;
    std::string target;
    std::string message;  // the text of the last line left out
    uint64_t count = 0;
  };
  using Report = std::function<void(const Suppressed&)>;

  // `lines` 0 turns the limit off; `bytes` 0 turns the byte budget off.
  void configure(std::size_t lines, std::size_t bytes, Clock::duration window);
  std::size_t lines() const { return lines_; }
  std::size_t bytes() const { return bytes_; }
  Clock::duration window() const { return window_; }

  // True when the event, whose line is `line_bytes` long, may be written.
  // Reports of windows that have ended (this site's or others') go to
  // `report` first, in no particular order.
  bool admit(const CallSite& where, Level level, std::string_view target, std::string_view message,
             std::size_t line_bytes, Clock::time_point now, const Report& report);

  // True, counting the event as left out, when its site has already used
  // up its lines or its bytes in a window still open: the caller need not
  // format the line. False means only that admit() must decide.
  bool refuses_early(const CallSite& where, std::string_view message, Clock::time_point now);
  // Reports every window that has ended by `now` with lines left out.
  void flush(Clock::time_point now, const Report& report);

 private:
  struct Site {
    Clock::time_point window_start;
    std::size_t written = 0;
    std::size_t written_bytes = 0;
    Level level;
    std::string target;
    std::string message;
    uint64_t suppressed = 0;
  };
  struct SiteKey {
    const char* file;
    uint_least32_t line;
    bool operator==(const SiteKey&) const = default;
  };
  struct SiteHash {
    std::size_t operator()(const SiteKey& k) const {
      return std::hash<const void*>()(k.file) ^ (static_cast<std::size_t>(k.line) << 16);
    }
  };

  // Ends the window of `site` when it is over, reporting what it left out.
  void roll(Site& site, Clock::time_point now, const Report& report);

  std::size_t lines_ = 500;
  std::size_t bytes_ = 1u << 20;
  Clock::duration window_ = std::chrono::seconds(10);
  Clock::time_point next_sweep_{};
  // Keyed by call site, whose count is fixed by the program: a site whose
  // text varies with its input (an id, a peer's error) is still one site.
  std::unordered_map<SiteKey, Site, SiteHash> sites_;
};

}  // namespace kovra::log
