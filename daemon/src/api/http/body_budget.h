#pragma once

#include <atomic>
#include <cstddef>

#include "runtime/request_memory.h"

namespace kovra::api::http {

// Counted by the server's request memory (see runtime/request_memory.h).
using runtime::HeldMemory;
using runtime::RequestMemory;

// The bytes of request bodies that all connections of one server hold at
// once, read or still arriving. Each body takes its share before its bytes
// are read, so a flood of large uploads is refused instead of filling the
// heap.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `n` bytes, or nothing and false when they would pass the limit.
  bool try_take(std::size_t n);
  void give_back(std::size_t n);
  std::size_t in_use() const { return in_use_.load(); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> in_use_{0};
};

// One request's share of the budget, given back when it is destroyed. Move
// it only before it holds anything. Its first `exempt` bytes are not taken
// from the budget; all its bytes are held in `memory`.
class BodyReservation {
 public:
  BodyReservation(BodyBudget& budget, std::size_t exempt, RequestMemory& memory)
      : budget_(budget), exempt_left_(exempt), memory_(memory) {}
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() { release(); }

  // Holds `n` more bytes; false, holding what it held, when the budget has
  // not got them.
  bool grow(std::size_t n);
  void release();
  // Bytes taken from the budget.
  std::size_t held() const { return held_; }
  // Bytes held in all, those the exempt share covers among them.
  std::size_t covered() const { return memory_.held(); }

 private:
  BodyBudget& budget_;
  std::size_t exempt_left_;
  std::size_t held_ = 0;
  HeldMemory memory_;
};

}  // namespace kovra::api::http
