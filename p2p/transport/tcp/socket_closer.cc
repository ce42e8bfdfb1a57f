#include "p2p/transport/tcp/socket_closer.h"

#include <unistd.h>

#include <utility>

namespace kovra::p2p::tcp {

asio::execution_context::id SocketCloser::id;

SocketCloser::SocketCloser(asio::execution_context& context) : asio::execution_context::service(context) {}

SocketCloser::~SocketCloser() { shutdown(); }

SocketCloser& SocketCloser::of(const asio::any_io_executor& ex) {
  return asio::use_service<SocketCloser>(asio::query(ex, asio::execution::context));
}

void SocketCloser::close(asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  if (!socket.is_open()) return;
  const int fd = socket.release(ec);
  if (ec) {
    socket.close(ec);
    return;
  }
  {
    std::unique_lock lock(mu_);
    if (!stopping_ && waiting_.size() < kMaxWaiting) {
      waiting_.push_back(fd);
      if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
      const bool wake = asleep_;
      asleep_ = false;
      lock.unlock();
      if (wake) wake_.notify_one();
      return;
    }
    ++closed_by_caller_;
    ++closed_;
  }
  ::close(fd);
}

std::uint64_t SocketCloser::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::uint64_t SocketCloser::closed_by_caller() const {
  std::lock_guard lock(mu_);
  return closed_by_caller_;
}

void SocketCloser::serve() {
  std::vector<int> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!stopping_ && waiting_.empty()) {
      asleep_ = true;
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      asleep_ = false;
    }
    if (waiting_.empty()) return;  // stopping, and nothing left
    batch.swap(waiting_);
    lock.unlock();
    for (const int fd : batch) ::close(fd);
    // A flood's next refusals gather meanwhile and are taken in one go:
    // waking this thread for each of them cost the event loop a fifth of
    // its time in the wake-up alone.
    if (!stopping_.load()) std::this_thread::sleep_for(kGather);
    lock.lock();
    closed_ += batch.size();
    batch.clear();
  }
}

void SocketCloser::shutdown() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
  // Nothing is queued once stopping_ is set, and the thread drained what
  // was; this only covers a closer whose thread never started.
  std::vector<int> left;
  {
    std::lock_guard lock(mu_);
    left.swap(waiting_);
    closed_ += left.size();
  }
  for (const int fd : left) ::close(fd);
}

}  // namespace kovra::p2p::tcp
