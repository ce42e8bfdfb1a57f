#pragma once

#include <chrono>
#include <optional>

#include <boost/system/error_code.hpp>

namespace kovra::runtime {

// What an accept loop does after a failed accept. A failure that concerns
// only the one connection (the peer gave up before it was taken) is passed
// over at once. Any other (no descriptors or memory left, a broken
// listener) repeats at once if retried at once, so the loop waits, longer
// each time while the failures last, and reports only the first one of
// such an episode. An episode ends when no failure came for twice the
// longest wait: a descriptor freed now and then does not start a new one.
class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  AcceptBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest)
      : first_(first), longest_(longest) {}

  struct Step {
    // Wait this long before the next accept.
    std::chrono::milliseconds wait{0};
    // The first failure of an episode: the one to log or report.
    bool report = false;
  };

  // Aborted, reset or refused connections: nothing to wait for.
  static bool concerns_one_connection(const boost::system::error_code& ec);

  Step on_error(const boost::system::error_code& ec, Clock::time_point now = Clock::now());

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds longest_;
  std::chrono::milliseconds next_{0};
  std::optional<Clock::time_point> last_failure_;
};

}  // namespace kovra::runtime
