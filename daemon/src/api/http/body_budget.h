#pragma once

#include <atomic>
#include <cstddef>

namespace kovra::api::http {

// The bytes of request bodies that all connections of one server hold at
// once, read or still arriving. Each body takes its share before its bytes
// are read, so a flood of large uploads is refused instead of filling the
// heap. When the bytes held fall back to zero after a burst (a peak of at
// least a quarter of the budget since the last one), freed heap memory is
// handed back to the system, at most once a second.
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
  std::atomic<std::size_t> peak_{0};  // since the bytes held were last zero
};

// One request's share of the budget, given back when it is destroyed. Move
// it only before it holds anything. Its first `exempt` bytes are not taken
// from the budget.
class BodyReservation {
 public:
  BodyReservation(BodyBudget& budget, std::size_t exempt) : budget_(budget), exempt_left_(exempt) {}
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() { release(); }

  // Holds `n` more bytes; false, holding what it held, when the budget has
  // not got them.
  bool grow(std::size_t n);
  void release();
  // Bytes taken from the budget.
  std::size_t held() const { return held_; }

 private:
  BodyBudget& budget_;
  std::size_t exempt_left_;
  std::size_t held_ = 0;
};

}  // namespace kovra::api::http
