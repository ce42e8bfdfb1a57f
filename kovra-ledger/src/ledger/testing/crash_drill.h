#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace kovra::ledger::testing {

// Result of a crash drill: how many writers were killed and how many
// transactions they had reported durable before dying.
struct CrashDrillReport {
  std::uint64_t rounds = 0;
  std::uint64_t reported = 0;  // appends reported persisted, all rounds
  std::uint64_t final_height = 0;
};

// Kills ledger writers with SIGKILL at random points and checks what
// survives. Each round forks a child that loads the ledger in `dir` and
// appends payments (with an occasional snapshot) in a loop, reporting every
// append that returned success over a pipe; the parent kills it after a
// random number of reports and a random delay, then loads the ledger and
// fails unless it holds every reported transaction and its head equals a
// fresh replay of the WAL alone. The directory starts empty every
// `rounds_per_dir` rounds. Stops early, with the rounds done so far, once
// `max_seconds` have passed.
Result<CrashDrillReport> run_crash_drill(const std::filesystem::path& dir, std::uint64_t rounds,
                                         std::uint64_t rounds_per_dir, std::uint64_t seed,
                                         double max_seconds = 1e9);

}  // namespace kovra::ledger::testing
