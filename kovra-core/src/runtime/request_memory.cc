#include "runtime/request_memory.h"

#include <algorithm>

namespace kovra::runtime {

void RequestMemory::hold(std::size_t n) {
  if (n == 0) return;
  const std::size_t now = held_.fetch_add(n) + n;
  std::size_t peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
}

void RequestMemory::free(std::size_t n) {
  if (n == 0) return;
  const std::size_t now = held_.fetch_sub(n) - n;
  if (freed_since_trim_.fetch_add(n) + n >= trim_after_freed_) {
    freed_since_trim_.store(0);
    peak_.store(now);
    trimmer_.request();
    return;
  }
  std::size_t peak = peak_.load();
  // Racing holds and frees may ask twice for one burst; the trimmer joins
  // a request to the trim already due.
  if (peak - std::min(peak, now) < trim_after_freed_) return;
  if (peak_.compare_exchange_strong(peak, now)) {
    freed_since_trim_.store(0);
    trimmer_.request();
  }
}

void HeldMemory::set(std::size_t n) {
  if (n > held_) memory_.hold(n - held_);
  if (n < held_) memory_.free(held_ - n);
  held_ = n;
}

}  // namespace kovra::runtime
