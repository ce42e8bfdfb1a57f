#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace kovra::p2p {

namespace asio = boost::asio;

// Runs on_expiry once the time is up unless the guard is destroyed first.
// Time limits are enforced by resetting the stream an operation waits on,
// so the operation fails on its own path. on_expiry never runs after the
// guard is gone, even when the timer fired just before, so it may refer to
// objects that live as long as the guard.
class Deadline {
 public:
  Deadline(asio::any_io_executor ex, std::chrono::steady_clock::duration after, std::function<void()> on_expiry)
      : Deadline(ex, std::chrono::steady_clock::now() + after, std::move(on_expiry)) {}
  Deadline(asio::any_io_executor ex, std::chrono::steady_clock::time_point at, std::function<void()> on_expiry)
      : timer_(std::make_shared<asio::steady_timer>(ex, at)), armed_(std::make_shared<bool>(true)) {
    timer_->async_wait(
        [t = timer_, armed = armed_, f = std::move(on_expiry)](const boost::system::error_code& ec) {
          if (!ec && *armed) f();
        });
  }
  ~Deadline() {
    *armed_ = false;
    timer_->cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> armed_;
};

}  // namespace kovra::p2p
