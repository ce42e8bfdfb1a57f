#include "api/http/body_budget.h"

#include <algorithm>

#include "runtime/heap_trimmer.h"

namespace kovra::api::http {

bool BodyBudget::try_take(std::size_t n) {
  std::size_t now = in_use_.load();
  do {
    if (n > limit_ - now) return false;
  } while (!in_use_.compare_exchange_weak(now, now + n));
  std::size_t peak = peak_.load();
  while (now + n > peak && !peak_.compare_exchange_weak(peak, now + n)) {
  }
  return true;
}

void BodyBudget::give_back(std::size_t n) {
  if (n == 0) return;
  if (in_use_.fetch_sub(n) != n) return;
  // The burst is over; small bodies coming and going never get here with
  // a peak that high.
  if (peak_.exchange(0) >= limit_ / 4) runtime::heap_trimmer().request();
}

bool BodyReservation::grow(std::size_t n) {
  const std::size_t exempt = std::min(n, exempt_left_);
  const std::size_t counted = n - exempt;
  if (counted > 0 && !budget_.try_take(counted)) return false;
  exempt_left_ -= exempt;
  held_ += counted;
  return true;
}

void BodyReservation::release() {
  budget_.give_back(held_);
  held_ = 0;
}

}  // namespace kovra::api::http
