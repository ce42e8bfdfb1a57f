#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/app_state.h"
#include "api/control_router.h"
#include "api/http/test_client.h"
#include "codec/json/reader.h"
#include "codec/json/value.h"
#include "codec/json/value_reader.h"

namespace kovra::api::testing {

// A reply body as a generic JSON value; a body that does not parse fails
// the test and gives null.
inline json::JsonValue parse_json(const std::string& text) {
  json::JsonReader r(text, false);
  json::JsonValue v;
  const bool parsed = json::read_json_value(r, v) && r.finish();
  EXPECT_TRUE(parsed) << text;
  return parsed ? v : json::JsonValue();
}

// "<prefix>_<test name>.json": a file name of the running test's own, for
// tests that run side by side in separate processes.
inline std::string per_test_file(const std::string& prefix) {
  return prefix + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
}

// A fresh app state and the control router serving it on loopback. The
// server starts at the first port(), so a test can shape the state first.
class ControlRouterTest : public ::testing::Test {
 protected:
  // reputation_file: a name of the test's own under the test temp folder.
  explicit ControlRouterTest(const std::string& reputation_file)
      : state_(make_app_state(::testing::TempDir() + reputation_file)) {}

  uint16_t port() {
    if (!server_) server_ = std::make_unique<http::testing::RunningServer>(build_control_router(state_));
    return server_->port();
  }

  AppState state_;
  std::unique_ptr<http::testing::RunningServer> server_;
};

}  // namespace kovra::api::testing
