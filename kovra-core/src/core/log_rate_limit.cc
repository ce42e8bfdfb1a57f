/*
 * Decides per call site whether a log line may be written, within a window that allows so many
 * lines and bytes. A caller may ask refuses_early() first, which can refuse but not admit; admit()
 * makes the full decision, opens a site's first window and rolls an ended one. Both count refusals
 * in the same Site, and roll() reports that count and resets it.
 */
#include "core/log_rate_limit.h"

#include <algorithm>

#include "core/log.h"

namespace kovra::log {

void LineRateLimiter::configure(std::size_t lines, std::size_t bytes, Clock::duration window) {
  lines_ = lines;
  bytes_ = bytes;
  window_ = window;
  // Counts not yet reported are dropped with their sites.
  sites_.clear();
}

void LineRateLimiter::roll(Site& site, Clock::time_point now, const Report& report) {
  if (now - site.window_start < window_) return;
  if (site.suppressed > 0) report(Suppressed{site.level, site.target, site.message, site.suppressed});
  site.window_start = now;
  site.written = 0;
  site.written_bytes = 0;
  site.suppressed = 0;
}

bool LineRateLimiter::admit(const CallSite& where, Level level, std::string_view target,
                            std::string_view message, std::size_t line_bytes, Clock::time_point now,
                            const Report& report) {
  if (lines_ == 0) return true;
  // Sweeps at most once a second, so a site gone quiet is reported through other sites' events.
  if (now >= next_sweep_) {
    next_sweep_ = now + std::chrono::seconds(1);
    flush(now, report);
  }
  auto [it, fresh] = sites_.try_emplace(SiteKey{where.file_name(), where.line()});
  Site& site = it->second;
  if (fresh) {
    site.window_start = now;
    site.level = level;
    site.target = std::string(target);
  } else {
    roll(site, now, report);
  }
  // min() keeps the unsigned subtraction from wrapping. With bytes_ 100 and 90 written, a line of
  // 10 fits and one of 11 does not.
  const bool fits = bytes_ == 0 || line_bytes <= bytes_ - std::min(bytes_, site.written_bytes);
  if (site.written < lines_ && fits) {
    ++site.written;
    site.written_bytes += line_bytes;
    return true;
  }
  ++site.suppressed;
  if (site.message != message) site.message = std::string(message);
  return false;
}

bool LineRateLimiter::refuses_early(const CallSite& where, std::string_view message, Clock::time_point now) {
  if (lines_ == 0) return false;
  auto it = sites_.find(SiteKey{where.file_name(), where.line()});
  if (it == sites_.end()) return false;
  Site& site = it->second;
  if (now - site.window_start >= window_) return false;  // admit() rolls it
  // The line's length is unknown here, so one merely too long for the remaining bytes is left to
  // admit().
  const bool spent = site.written >= lines_ || (bytes_ != 0 && site.written_bytes >= bytes_);
  if (!spent) return false;
  ++site.suppressed;
  if (site.message != message) site.message = std::string(message);
  return true;
}

void LineRateLimiter::flush(Clock::time_point now, const Report& report) {
  for (auto& [key, site] : sites_) {
    if (site.suppressed > 0) roll(site, now, report);
  }
}

}  // namespace kovra::log
