#pragma once

#include <atomic>
#include <cstddef>

#include "runtime/heap_trimmer.h"

namespace kovra::api::http {

// The memory that the requests of one server hold: bodies (the bytes the
// budget counts and the ones it does not), heads, read buffers and the
// connections themselves. The C library keeps what a burst of them freed,
// so once `trim_after_freed` bytes have been freed since the last peak,
// freed heap memory is handed back to the system (the trimmer spaces the
// trims, at most one a second). Small requests coming and going never free
// that much from a peak; a burst of connections closing does, whichever
// part of a request held the memory. A long run of large requests one
// after another never falls far from its peak either, yet their bodies and
// decoded forms, freed between the blocks that stores keep, fragment every
// thread's arena: so a trim is also asked for once `trim_after_freed` bytes
// have been freed in all since the last one was.
class RequestMemory {
 public:
  // `trimmer` must outlive this object.
  RequestMemory(std::size_t trim_after_freed, runtime::HeapTrimmer& trimmer)
      : trim_after_freed_(trim_after_freed), trimmer_(trimmer) {}
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  void hold(std::size_t n);
  // `n` at most what is held.
  void free(std::size_t n);
  std::size_t held() const { return held_.load(); }

 private:
  const std::size_t trim_after_freed_;
  runtime::HeapTrimmer& trimmer_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};  // since the last trim was asked for
  std::atomic<std::size_t> freed_since_trim_{0};
};

// One part of the request memory whose size changes (a read buffer, a
// body); it is freed when this is destroyed.
class HeldMemory {
 public:
  explicit HeldMemory(RequestMemory& memory, std::size_t n = 0) : memory_(memory) { set(n); }
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;
  ~HeldMemory() { set(0); }

  void set(std::size_t n);
  void add(std::size_t n) { set(held_ + n); }
  std::size_t held() const { return held_; }

 private:
  RequestMemory& memory_;
  std::size_t held_ = 0;
};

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

 private:
  BodyBudget& budget_;
  std::size_t exempt_left_;
  std::size_t held_ = 0;
  HeldMemory memory_;
};

}  // namespace kovra::api::http
