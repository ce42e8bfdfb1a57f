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
  if (!socket.is_open()) return;
  boost::system::error_code ec;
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
    ++closed_;
  }
  ::close(fd);
}

std::uint64_t SocketCloser::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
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
  // Once stopping_ is set nothing more is queued, and the thread closes
  // what still waits before it ends. Sockets wait only once the thread
  // has started, so there is nothing left to close here.
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

}  // namespace kovra::p2p::tcp
