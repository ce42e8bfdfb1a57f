#include "runtime/accept_backoff.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <vector>

namespace kovra::runtime {
namespace accept_backoff_test {

using std::chrono::milliseconds;

TEST(AcceptBackoff, WaitsLongerWhileOutOfDescriptorsAndReportsOncePerEpisode) {
  AcceptBackoff backoff(milliseconds(5), milliseconds(1000));
  const auto emfile = make_error_code(boost::asio::error::no_descriptors);
  auto t = AcceptBackoff::Clock::now();
  std::vector<long> waits;
  int reports = 0;
  for (int i = 0; i < 10; ++i) {
    auto step = backoff.on_error(emfile, t);
    waits.push_back(step.wait.count());
    reports += step.report;
    t += step.wait;
    // A peer that gave up in the middle neither waits nor ends the episode.
    auto aborted = backoff.on_error(make_error_code(boost::asio::error::connection_aborted), t);
    EXPECT_EQ(aborted.wait.count(), 0);
    EXPECT_FALSE(aborted.report);
  }
  EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  EXPECT_EQ(reports, 1);

  // Quiet for a while: the next failure starts a new episode.
  auto again = backoff.on_error(emfile, t + milliseconds(2000));
  EXPECT_TRUE(again.report);
  EXPECT_EQ(again.wait.count(), 5);
}

}  // namespace accept_backoff_test
}  // namespace kovra::runtime
