/*
 * Counts bytes against limits along chains of scopes. A reservation asks its scope, which first
 * walks itself, its parents and the scopes they also count in to find one without room, and only
 * then adds the bytes to all of them. Releasing walks the same path and subtracts, which balances
 * because the links between scopes are set in the constructor and not changed here.
 */
#include "p2p/core/memory_scope.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace kovra::p2p {

MemoryScope::MemoryScope(std::shared_ptr<MemoryScope> parent, std::shared_ptr<MemoryScope> also, std::string name,
                         std::size_t limit)
    : parent_(std::move(parent)), also_(std::move(also)), name_(std::move(name)), limit_(limit) {}

MemoryScope::~MemoryScope() {
  // Whatever is still counted here is counted above too.
  if (used_ == 0) return;
  if (parent_) parent_->release(used_);
  if (also_) also_->release(used_);
}

std::shared_ptr<MemoryScope> MemoryScope::root(std::string name, std::size_t limit) {
  return std::shared_ptr<MemoryScope>(new MemoryScope(nullptr, nullptr, std::move(name), limit));
}

std::shared_ptr<MemoryScope> MemoryScope::child(std::shared_ptr<MemoryScope> parent, std::string name,
                                                std::size_t limit) {
  return std::shared_ptr<MemoryScope>(new MemoryScope(std::move(parent), nullptr, std::move(name), limit));
}

std::shared_ptr<MemoryScope> MemoryScope::child(std::shared_ptr<MemoryScope> parent, std::shared_ptr<MemoryScope> also,
                                                std::string name, std::size_t limit) {
  return std::shared_ptr<MemoryScope>(
      new MemoryScope(std::move(parent), std::move(also), std::move(name), limit));
}

std::size_t MemoryScope::room(MemoryNeed need) const {
  if (limit_ == kUnlimited) return kUnlimited;
  // With a limit of 400, an optional request sees 300 usable bytes and a required one all 400.
  const std::size_t kept = need == MemoryNeed::kOptional ? limit_ / 4 : 0;
  const std::size_t usable = limit_ - kept;
  // Required bytes may already have passed the optional mark, as with 350 used of 300 usable; the
  // subtraction would then wrap to a huge value.
  return used_ >= usable ? 0 : usable - used_;
}

std::size_t MemoryScope::available(MemoryNeed need) const {
  std::size_t least = kUnlimited;
  for (const MemoryScope* s = this; s; s = s->parent_.get()) {
    least = std::min(least, s->room(need));
    if (s->also_) least = std::min(least, s->also_->available(need));
  }
  return least;
}

MemoryScope* MemoryScope::first_without_room(std::size_t n, MemoryNeed need) {
  for (MemoryScope* s = this; s; s = s->parent_.get()) {
    if (s->room(need) < n) return s;
    if (s->also_) {
      if (MemoryScope* full = s->also_->first_without_room(n, need)) return full;
    }
  }
  return nullptr;
}

void MemoryScope::add(std::size_t n) {
  for (MemoryScope* s = this; s; s = s->parent_.get()) {
    s->used_ += n;
    s->peak_ = std::max(s->peak_, s->used_);
    if (s->also_) s->also_->add(n);
  }
}

bool MemoryScope::try_reserve(std::size_t n, MemoryNeed need) {
  if (n == 0) return true;
  if (MemoryScope* full = first_without_room(n, need)) {
    // The refusal counts at the scope that was full, which may not be the one that was asked.
    ++full->refusals_;
    return false;
  }
  add(n);
  return true;
}

void MemoryScope::release(std::size_t n) {
  for (MemoryScope* s = this; s; s = s->parent_.get()) {
    assert(s->used_ >= n);
    // Without the min, a release larger than the count would wrap used_ where assert is compiled
    // out.
    s->used_ -= std::min(n, s->used_);
    if (s->also_) s->also_->release(n);
  }
}

MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : scope_(std::move(other.scope_)), cap_(other.cap_), size_(std::exchange(other.size_, 0)) {}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
  if (this != &other) {
    // The old bytes must go back to the old scope before scope_ is replaced.
    reset();
    scope_ = std::move(other.scope_);
    cap_ = other.cap_;
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool MemoryReservation::try_grow(std::size_t n, MemoryNeed need) {
  if (n == 0) return true;
  // size_ never passes cap_, so this subtraction cannot wrap, whereas size_ + n could overflow.
  if (!scope_ || n > cap_ - size_) return false;
  if (!scope_->try_reserve(n, need)) return false;
  size_ += n;
  return true;
}

bool MemoryReservation::resize(std::size_t target, MemoryNeed need) {
  if (target >= size_) return try_grow(target - size_, need);
  // scope_ is set here: a reservation without one has size 0 and so always takes the branch above.
  scope_->release(size_ - target);
  size_ = target;
  return true;
}

void MemoryReservation::reset() {
  if (scope_ && size_ > 0) scope_->release(size_);
  size_ = 0;
}

}  // namespace kovra::p2p
