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
// burst returns the free pages. A trim walks every free chunk of every
// arena holding that arena's lock: on a heap a flood has fragmented, tens
// of milliseconds to seconds in which every thread that allocates there
// waits. So a trim runs on a thread of its own, and only once `quiet` has
// passed with no request: a request made while one is due joins it and
// puts it off, so a flood that keeps freeing memory is trimmed after it
// eases, not once a `quiet` all through it (its memory is bounded where it
// is held; only its hand-back waits).
//
// What a burst leaves behind is freed over the following seconds, as its
// connections finish closing and what they left ages out, in amounts that
// may never add up to another request. So with a `settle` time, a trim
// that was asked for is followed by one more once `settle` has passed
// without another; that one is not followed in turn.
class HeapTrimmer {
 public:
  explicit HeapTrimmer(std::chrono::steady_clock::duration quiet,
                       std::chrono::steady_clock::duration settle = std::chrono::steady_clock::duration::zero());
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;
  // A trim still due is dropped.
  ~HeapTrimmer();

  // A trim once `quiet` has passed with no further request.
  void request();
  // Trims done so far, the follow-ups of `settle` among them.
  std::uint64_t trims() const;
  // Trims asked for so far, each counted once however many requests
  // joined it; one asked for and not yet done counts here and not in
  // trims().
  std::uint64_t requested() const;

 private:
  void run();

  const std::chrono::steady_clock::duration quiet_;
  const std::chrono::steady_clock::duration settle_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::optional<std::chrono::steady_clock::time_point> follow_up_;
  std::uint64_t trims_ = 0;
  std::uint64_t requested_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // started by the first request
};

// The process's trimmer: a trim once a second has passed without a request,
// and one more 30 s after it.
HeapTrimmer& heap_trimmer();

}  // namespace kovra::runtime
