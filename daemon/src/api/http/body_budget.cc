#include "api/http/body_budget.h"

#include <algorithm>

namespace kovra::api::http {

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

bool BodyBudget::try_take(std::size_t n) {
  std::size_t now = in_use_.load();
  do {
    if (n > limit_ - now) return false;
  } while (!in_use_.compare_exchange_weak(now, now + n));
  return true;
}

void BodyBudget::give_back(std::size_t n) {
  if (n > 0) in_use_.fetch_sub(n);
}

bool BodyReservation::grow(std::size_t n) {
  const std::size_t exempt = std::min(n, exempt_left_);
  const std::size_t counted = n - exempt;
  if (counted > 0 && !budget_.try_take(counted)) return false;
  exempt_left_ -= exempt;
  held_ += counted;
  memory_.add(n);
  return true;
}

void BodyReservation::release() {
  budget_.give_back(held_);
  held_ = 0;
  memory_.set(0);
}

}  // namespace kovra::api::http
