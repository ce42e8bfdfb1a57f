/*
 * Tells accept errors that concern one connection, which leave the state untouched, from lasting
 * ones, whose waits double up to a ceiling.
 */
#include "runtime/accept_backoff.h"

#include <algorithm>

#include <boost/asio/error.hpp>

namespace kovra::runtime {

bool AcceptBackoff::concerns_one_connection(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return ec == error::connection_aborted || ec == error::connection_reset || ec == error::connection_refused ||
         ec == error::interrupted || ec == error::try_again;
}

AcceptBackoff::Step AcceptBackoff::on_error(const boost::system::error_code& ec, Clock::time_point now) {
  if (concerns_one_connection(ec)) return {};
  Step step;
  step.report = !last_failure_ || now - *last_failure_ >= 2 * longest_;
  step.wait = step.report ? first_ : next_;
  // The 1 ms floor lets the doubling start even when the first wait is zero.
  next_ = std::max(std::chrono::milliseconds(1), std::min(longest_, step.wait * 2));
  last_failure_ = now;
  return step;
}

}  // namespace kovra::runtime
