/*
 * Counts body bytes against one atomic total shared by all requests, with a first exempt part of
 * each left out.
 */
#include "api/http/body_budget.h"

#include <algorithm>

namespace kovra::api::http {

bool BodyBudget::try_take(std::size_t n) {
  std::size_t now = in_use_.load();
  do {
    // Compares with the room left because `now + n` could wrap for a huge `n`.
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
