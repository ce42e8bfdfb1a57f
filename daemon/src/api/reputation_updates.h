#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"

namespace kovra::api {

// One failure for `key` (identity score -0.02), then the whole map saved.
// Returns once a save that includes the change has finished; a failed save changes nothing for
// the caller and the next update writes the file again.
boost::asio::awaitable<void> record_reputation_failure(const AppState& state, std::string key);

// One success for `key` (identity score +0.01, latency folded into the
// moving average), the map saved, then the latency fed to the alert
// manager's spike detector ("alert triggered" when it fires).
boost::asio::awaitable<void> record_reputation_success(const AppState& state, std::string key, double latency_ms);

// Returns once node_reputation.json holds every change up to `generation`
// (a generation of AppState::reputation). Saves are coalesced: one runs at
// a time, each writes the map as it stands when it starts, and callers
// whose change an earlier save already wrote do not write again; so a
// burst of updates costs a couple of writes, not one per update.
boost::asio::awaitable<void> save_reputation_through(const AppState& state, uint64_t generation);

// Writes a snapshot on the blocking pool and waits for it. Saves of one
// file run one at a time and a snapshot older than the file's is skipped,
// so the file always holds one whole, newest snapshot.
boost::asio::awaitable<void> save_reputation_snapshot(const AppState& state, network::ReputationSnapshot snapshot);

// Logs an alert that a detector raised, at WARN as "alert triggered".
void log_alert_triggered(const metrics::Alert& alert);

}  // namespace kovra::api
