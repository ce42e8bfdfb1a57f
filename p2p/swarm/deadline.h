#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace kovra::p2p {

namespace asio = boost::asio;

// Runs on_expiry once the time is up unless the guard is destroyed first.
// Time limits are enforced by resetting the stream an operation waits on,
// so the operation fails on its own path.
class Deadline {
 public:
  Deadline(asio::any_io_executor ex, std::chrono::steady_clock::duration after,
           std::function<void()> on_expiry)
      : timer_(std::make_shared<asio::steady_timer>(ex, after)) {
    timer_->async_wait([t = timer_, f = std::move(on_expiry)](const boost::system::error_code& ec) {
      if (!ec) f();
    });
  }
  ~Deadline() { timer_->cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace kovra::p2p
