#include "runtime/heap_trimmer.h"

#include <malloc.h>

namespace kovra::runtime {

HeapTrimmer::HeapTrimmer(std::chrono::steady_clock::duration quiet) : quiet_(quiet) {}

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
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || due_; });
    if (stopping_) return;
    // Each request moves the trim on, so wait until the last one's quiet
    // has passed.
    while (!stopping_ && std::chrono::steady_clock::now() < *due_) wake_.wait_until(lock, *due_);
    if (stopping_) return;
    lock.unlock();
    malloc_trim(0);
    lock.lock();
    ++trims_;
    due_.reset();
  }
}

HeapTrimmer& heap_trimmer() {
  // Never destroyed: memory may be given back from other objects' static
  // destructors, and its thread ends with the process.
  static HeapTrimmer* trimmer = new HeapTrimmer(std::chrono::seconds(1));
  return *trimmer;
}

}  // namespace kovra::runtime
