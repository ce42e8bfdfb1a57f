#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/control_router_test_support.h"

namespace kovra::api::testing {

// The control router over a state whose event-loop channels are open: the
// test holds their receiving ends (receivers_) in place of the loop, and
// resets them to see the routes meet a loop that is gone.
class LoopChannelsRouterTest : public ControlRouterTest {
 protected:
  LoopChannelsRouterTest(const std::string& reputation_file, AppStateInputs in) : ControlRouterTest(reputation_file) {
    in.reputation_path = ::testing::TempDir() + reputation_file;
    BuiltAppState built = build_app_state(std::move(in));
    state_ = built.state;
    receivers_.emplace(std::move(built.receivers));
  }

  std::optional<EventLoopReceivers> receivers_;
};

}  // namespace kovra::api::testing
