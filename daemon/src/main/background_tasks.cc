#include "main/background_tasks.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/control_router.h"
#include "api/node_log_ring.h"
#include "api/reputation_updates.h"
#include "api/shutdown_gate.h"
#include "core/clock.h"
#include "core/log.h"
#include "main/self_registration.h"
#include "main/ice_refresh.h"
#include "node/signed_envelope.h"
#include "telemetry_ws/telemetry_server.h"
#include "tracing/logging_setup.h"
#include "wire/registry_payloads.h"

namespace kovra::daemon {

namespace asio = boost::asio;

boost::asio::awaitable<telemetry::TelemetryReading> AppStateTelemetrySource::read() {
  telemetry::TelemetryReading r;
  {
    auto peers = co_await state_.peers->lock();
    r.connected_peers = peers->size();
    for (const auto& [key, peer] : *peers) r.active_scouts += peer.verified ? 1 : 0;
  }
  r.capacity = state_.capacity->load();
  r.load = state_.load->load();
  r.sampled_at_ms = now_ms();
  co_return r;
}

boost::asio::awaitable<bool> apply_shutdown_deregistration(const api::AppState& state,
                                                           const node::NodeSigningKey& key) {
  wire::NodeRegistration payload{state.node_pubkey, state.node_role, uint64_t{state.capacity->load()}, now_ms()};
  auto envelope = node::sign_envelope(std::move(payload), key, kDeregistrationNonce, now_ms());
  if (!node::verify_signed_request(envelope).ok()) co_return false;
  auto registry = co_await state.node_registry->lock();
  registry->erase(state.node_pubkey);
  // Registry, then node log: the one lock order of this task.
  std::string line = "signed deregistration for " + state.node_pubkey;
  // The ring dies with the process a moment later; the log output keeps
  // the line where an operator (or a test) can still read it.
  log::info("kovra_daemon", line);
  co_await api::push_node_log(state, std::move(line));
  co_return true;
}

boost::asio::awaitable<void> deregister_on_shutdown(api::AppState state, node::NodeSigningKey key,
                                                    std::unique_ptr<asio::signal_set> signals) {
  boost::system::error_code ec;
  co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // Nothing more is taken on: the control API answers 503 from here, and
  // the metric reports already past its gate are let finish, so every
  // report answered "accepted" is in the queue that the flush below
  // commits. A report waiting for room in a full queue gets it within a
  // commit; the bound is for a store that hangs.
  if (!co_await api::shutdown_gate().close_and_drain(std::chrono::seconds(10))) {
    log::warn("kovra_daemon", "metric reports still in progress at shutdown");
  }
  // The outcome shows in the node log; the process ends either way.
  bool applied = co_await apply_shutdown_deregistration(state, key);
  (void)applied;
  // Reputation is written behind its updates; the last ones would be lost.
  co_await api::flush_reputation(state);
  // Metric reports are answered once their rows are queued; the queued
  // ones are written now, before the process ends without unwinding.
  co_await state.metric_reports->flush();
  // Spans still waiting for their batch would be lost with the process.
  tracing::shutdown_tracing();
  log::flush_suppressed();
  std::fflush(stdout);
  std::fflush(stderr);
  // Other tasks are still running; ending here without unwinding them is
  // the point of this task.
  std::_Exit(0);
}

namespace {

// A flood of one log line that has stopped is reported even when nothing
// else logs afterwards.
boost::asio::awaitable<void> report_suppressed_log_lines_loop() {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(std::chrono::seconds(5));
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    log::flush_suppressed();
  }
}

}  // namespace

void spawn_background_tasks(boost::asio::any_io_executor ex, const api::AppState& state,
                            const BackgroundTaskOptions& options, const node::NodeSigningKey& key) {
  // The signals are taken here, before any server answers: a task that
  // added them only once it first ran left a moment, long on a busy
  // machine, in which a node already answering was ended by SIGTERM's
  // default action, with nothing flushed and status 143.
  auto signals = std::make_unique<asio::signal_set>(ex);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (!ec) signals->add(SIGTERM, ec);
  if (ec) log::warn("kovra_daemon", "cannot watch SIGINT and SIGTERM; the node will end without its shutdown steps");
  telemetry::spawn_telemetry_ws_server(ex, std::make_shared<AppStateTelemetrySource>(state.clone()),
                                       options.telemetry_port);
  if (options.ice_provider_url) {
    asio::co_spawn(ex, refresh_ice_servers_loop(*options.ice_provider_url, state.ice_servers), asio::detached);
  }
  const asio::ip::address bind = options.public_api ? asio::ip::address(asio::ip::address_v4::any())
                                                    : asio::ip::address(asio::ip::address_v4::loopback());
  asio::co_spawn(ex, api::run_control_plane_server(state.clone(), bind, options.control_port), asio::detached);
  asio::co_spawn(ex, self_registration_loop(state.clone(), key), asio::detached);
  if (!ec) asio::co_spawn(ex, deregister_on_shutdown(state.clone(), key, std::move(signals)), asio::detached);
  asio::co_spawn(ex, report_suppressed_log_lines_loop(), asio::detached);
}

}  // namespace kovra::daemon
