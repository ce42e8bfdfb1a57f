#include "runtime/heap_trimmer.h"

#include <malloc.h>

namespace kovra::runtime {

HeapTrimmer::HeapTrimmer(std::chrono::steady_clock::duration quiet, std::chrono::steady_clock::duration settle)
    : quiet_(quiet), settle_(settle) {}

HeapTrimmer::~HeapTrimmer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HeapTrimmer::request() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  if (!due_) ++requested_;
  due_ = std::chrono::steady_clock::now() + quiet_;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_all();
}

std::uint64_t HeapTrimmer::trims() const {
  std::lock_guard lock(mutex_);
  return trims_;
}

std::uint64_t HeapTrimmer::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void HeapTrimmer::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!stopping_ && !due_ && !(follow_up_ && Clock::now() >= *follow_up_)) {
      if (follow_up_) {
        wake_.wait_until(lock, *follow_up_);
      } else {
        wake_.wait(lock);
      }
    }
    if (stopping_) return;
    // Each request moves the trim on, so wait until the last one's quiet
    // has passed. A request made while a follow-up waits takes its place.
    const bool asked = due_.has_value();
    while (!stopping_ && due_ && Clock::now() < *due_) wake_.wait_until(lock, *due_);
    if (stopping_) return;
    lock.unlock();
    malloc_trim(0);
    lock.lock();
    ++trims_;
    due_.reset();
    follow_up_.reset();
    if (asked && settle_ > Clock::duration::zero()) follow_up_ = Clock::now() + settle_;
  }
}

HeapTrimmer& heap_trimmer() {
  // Never destroyed: memory may be given back from other objects' static
  // destructors, and its thread ends with the process.
  static HeapTrimmer* trimmer = new HeapTrimmer(std::chrono::seconds(1), std::chrono::seconds(30));
  return *trimmer;
}

}  // namespace kovra::runtime
