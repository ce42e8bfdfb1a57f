#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"

namespace kovra::api {

// The reputation file (node_reputation.json) is written behind the
// updates: an update changes the map in memory and returns, and the whole
// map is written in the background, at once after a quiet spell, else at
// most once per gap. The gap is AppStateInputs::reputation_save_gap (by
// default kReputationSaveGap, 5 s), longer for a large file so that the
// writes stay within kReputationWriteRate (1 MiB/s): about 20 s at the cap
// of 65,536 records with 128-byte keys. A burst of updates, however long,
// so costs one write of the file per gap instead of one per update; a
// crash loses at most the updates of the last gap and of the write that
// was running (the file itself is always one whole snapshot), and the
// shutdown writes what is left (flush_reputation).
//
// A save copies no records: it turns the map into text a slice at a time,
// holding the reputation lock for each slice, into one buffer of the
// file's size, and writes the text after releasing the lock, then frees
// the buffer. A save so costs one buffer of the file's size while it runs,
// not a copy of the map, and nothing between saves.

// The most a busy node spends writing the reputation file, in bytes per
// second: a file above 5 MiB is written less often than once per gap, in
// proportion to its size (about once per 20 s at the cap of 65,536
// records), so that one caller's stream of updates cannot have the node
// rewrite tens of MiB every few seconds all day.
inline constexpr uint64_t kReputationWriteRate = 1024 * 1024;

// One failure for `key` (identity score -0.02); the save is scheduled, not
// awaited. The key is the caller's: routes bound the texts they pass.
boost::asio::awaitable<void> record_reputation_failure(const AppState& state, std::string key);

// One success for `key` (identity score +0.01, latency folded into the
// moving average), the save scheduled, then the latency fed to the alert
// manager's spike detector ("alert triggered" when it fires).
boost::asio::awaitable<void> record_reputation_success(const AppState& state, std::string key, double latency_ms);

// Writes the map now if an update is not on disk yet (after a save that is
// running); returns once the file holds every update made before the call.
boost::asio::awaitable<void> flush_reputation(const AppState& state);

// The write-behind saves of state.reputation to state.reputation_file,
// paced by `pace` (or `gap` between the starts of two writes, whatever
// the file's size). Both fields must be set. The saves run on `home` when
// given, else on the executor of the update that starts one.
std::shared_ptr<runtime::WriteBehind> reputation_write_behind(const AppState& state, runtime::WritePace pace,
                                                              boost::asio::any_io_executor home = {});
std::shared_ptr<runtime::WriteBehind> reputation_write_behind(const AppState& state, std::chrono::milliseconds gap);

// Writes a snapshot on the blocking pool and waits for it. Saves of one
// file run one at a time and a snapshot older than the file's is skipped,
// so the file always holds one whole, newest snapshot.
boost::asio::awaitable<void> save_reputation_snapshot(std::shared_ptr<network::ReputationFile> file,
                                                      network::ReputationSnapshot snapshot);

// Logs an alert that a detector raised, at WARN as "alert triggered".
void log_alert_triggered(const metrics::Alert& alert);

}  // namespace kovra::api
