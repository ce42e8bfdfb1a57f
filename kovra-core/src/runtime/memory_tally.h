#pragma once

#include <atomic>
#include <cstddef>

#include "runtime/heap_trimmer.h"

namespace kovra::runtime {

// The bytes one part of the process holds for its clients (requests,
// connections), counted as they are taken and freed. The C library keeps
// what a burst of them freed, so once `trim_after_freed` bytes have been
// freed since the last peak, freed heap memory is handed back to the
// system (the trimmer spaces the trims). Small holdings coming and going
// never free that much from a peak; a burst of clients leaving does.
// Safe to use from any thread.
class MemoryTally {
 public:
  // `trimmer` must outlive this object.
  MemoryTally(std::size_t trim_after_freed, HeapTrimmer& trimmer)
      : trim_after_freed_(trim_after_freed), trimmer_(trimmer) {}
  MemoryTally(const MemoryTally&) = delete;
  MemoryTally& operator=(const MemoryTally&) = delete;

  void hold(std::size_t n);
  // `n` at most what is held.
  void free(std::size_t n);
  std::size_t held() const { return held_.load(); }

 private:
  const std::size_t trim_after_freed_;
  HeapTrimmer& trimmer_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};  // since the last trim was asked for
};

// One holding whose size changes (a read buffer, a body, a connection);
// it is freed when this is destroyed.
class HeldMemory {
 public:
  // `tally` must outlive this object.
  explicit HeldMemory(MemoryTally& tally, std::size_t n = 0) : tally_(tally) { set(n); }
  HeldMemory(const HeldMemory&) = delete;
  HeldMemory& operator=(const HeldMemory&) = delete;
  ~HeldMemory() { set(0); }

  void set(std::size_t n);
  void add(std::size_t n) { set(held_ + n); }
  std::size_t held() const { return held_; }

 private:
  MemoryTally& tally_;
  std::size_t held_ = 0;
};

}  // namespace kovra::runtime
