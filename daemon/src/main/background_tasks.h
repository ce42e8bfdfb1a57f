#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "api/app_state.h"
#include "node/signing_key.h"
#include "telemetry_ws/telemetry_source.h"

// The node's long-lived services, each a detached task with its own copy of
// the shared state: telemetry WebSocket, ICE-server refresh, control-plane
// HTTP server, self-registration, and the shutdown task.
namespace kovra::daemon {

struct BackgroundTaskOptions {
  uint16_t control_port = 9091;
  uint16_t telemetry_port = 9093;
  bool public_api = false;
  std::optional<std::string> ice_provider_url;
};

// Reads the connected-peer map (entries and verified ones) and the capacity
// and load cells for the telemetry stream.
class AppStateTelemetrySource : public telemetry::TelemetrySource {
 public:
  explicit AppStateTelemetrySource(api::AppState state) : state_(std::move(state)) {}
  boost::asio::awaitable<telemetry::TelemetryReading> read() override;

 private:
  api::AppState state_;
};

// Spawns the tasks on ex in order and returns at once; nothing keeps their
// handles. The control API listens on all interfaces only with a public API,
// otherwise on 127.0.0.1.
void spawn_background_tasks(boost::asio::any_io_executor ex, const api::AppState& state,
                            const BackgroundTaskOptions& options, const node::NodeSigningKey& key);

// The nonce of the shutdown deregistration: above every nonce the
// registration loop will ever use.
inline constexpr uint64_t kDeregistrationNonce = 18446744073709551614ull;

// Signs the node's deregistration, checks it, and when it holds removes
// the node's registry entry and appends "signed deregistration for <key>"
// to the node log, and as an INFO line to the log output, which outlives
// the process. Returns whether the check held.
boost::asio::awaitable<bool> apply_shutdown_deregistration(const api::AppState& state,
                                                           const node::NodeSigningKey& key);

// Waits on `signals` (SIGINT and SIGTERM, already added), applies the
// deregistration, writes the reputation updates not yet on disk and ends
// the process with status 0. Returns only when the wait fails.
boost::asio::awaitable<void> deregister_on_shutdown(api::AppState state, node::NodeSigningKey key,
                                                    std::unique_ptr<boost::asio::signal_set> signals);

}  // namespace kovra::daemon
