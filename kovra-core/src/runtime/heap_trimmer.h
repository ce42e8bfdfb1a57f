#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace kovra::runtime {

// Hands freed heap memory back to the system. The C library keeps what a
// burst of large allocations freed (in the arenas of the threads that
// freed it) and the process keeps its peak resident size; a trim after the
// burst returns the free pages. A trim walks every arena, so it runs on a
// thread of its own and at most once per `spacing`, however often it is
// asked for: a request made while one is due joins it.
class HeapTrimmer {
 public:
  explicit HeapTrimmer(std::chrono::steady_clock::duration spacing);
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;
  // A trim still due is dropped.
  ~HeapTrimmer();

  // A trim within `spacing` from now, or at the one already due.
  void request();
  // Trims done so far.
  std::uint64_t trims() const;
  // Trims asked for so far, each counted once however many requests
  // joined it; one asked for and not yet done counts here and not in
  // trims().
  std::uint64_t requested() const;

 private:
  void run();

  const std::chrono::steady_clock::duration spacing_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::uint64_t trims_ = 0;
  std::uint64_t requested_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // started by the first request
};

// The process's trimmer, one trim a second at most.
HeapTrimmer& heap_trimmer();

}  // namespace kovra::runtime
