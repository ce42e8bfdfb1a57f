#pragma once

#include <atomic>
#include <cstddef>

#include "runtime/heap_trimmer.h"

namespace kovra::runtime {

// The memory that the requests of one server hold: bodies, heads as the
// parser keeps them, read buffers, replies waiting for their reader and
// the connections themselves. The C library keeps what a burst of them
// freed, so once `trim_after_freed` bytes have been freed since the last
// peak, freed heap memory is handed back to the system (the trimmer spaces
// the trims, at most one a second). Small requests coming and going never
// free that much from a peak; a burst of connections closing does,
// whichever part of a request held the memory. A long run of large
// requests one after another never falls far from its peak either, yet
// their bodies and decoded forms, freed between the blocks that stores
// keep, fragment every thread's arena: so a trim is also asked for once
// `trim_after_freed` bytes have been freed in all since the last one was.
class RequestMemory {
 public:
  // `trimmer` must outlive this object.
  RequestMemory(std::size_t trim_after_freed, HeapTrimmer& trimmer)
      : trim_after_freed_(trim_after_freed), trimmer_(trimmer) {}
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  void hold(std::size_t n);
  // `n` at most what is held.
  void free(std::size_t n);
  std::size_t held() const { return held_.load(); }

 private:
  const std::size_t trim_after_freed_;
  HeapTrimmer& trimmer_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};  // since the last trim was asked for
  std::atomic<std::size_t> freed_since_trim_{0};
};

// One part of the request memory whose size changes (a read buffer, a
// head, a body); it is freed when this is destroyed.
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

}  // namespace kovra::runtime
