/*
 * Runs one thread for each client, which posts drafts under scout ids that do not repeat within a
 * run, and one more thread that polls the store's file every 50 ms. The threads share nothing but
 * the stop flag and the public atomic counters. Joining them comes before the run time is stored
 * in a plain double, so the summary is to be read after run has returned.
 */
#include "reputation_flood.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "soak_clients.h"

namespace kovra::bench {
namespace {

using Clock = std::chrono::steady_clock;

// A key of the longest length the node lets through, new for every call.
std::string fresh_key(int client, std::uint64_t i) {
  // Client 3 at request 17 gets "flood-3-17-" and then 117 times 'r'. Client number and request
  // number together keep the keys of different threads apart without a shared counter.
  std::string k = "flood-" + std::to_string(client) + "-" + std::to_string(i) + "-";
  k.resize(128, 'r');
  return k;
}

}  // namespace

void ReputationFlood::watch(const std::atomic<bool>& stop) {
  // The file is replaced by a rename, so each write gives it a new inode.
  ino_t last_inode = 0;
  auto last_change = Clock::now();
  bool seen = false;
  while (!stop) {
    struct stat st{};
    if (::stat(file_.c_str(), &st) == 0) {
      file_bytes = static_cast<std::uint64_t>(st.st_size);
      // The first sighting only sets the starting point and counts as no rewrite. While the file
      // is missing nothing here changes, so the time without it becomes part of the next gap.
      if (!seen || st.st_ino != last_inode) {
        const auto now = Clock::now();
        if (seen) {
          ++rewrites;
          const auto gap = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(now - last_change).count());
          // Only the watcher writes this counter, so a plain compare and store is enough. Gaps are
          // as coarse as the 50 ms poll, and two renames within one poll count as one.
          if (gap > longest_gap_ms) longest_gap_ms = gap;
        }
        seen = true;
        last_inode = st.st_ino;
        last_change = now;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void ReputationFlood::run(const std::atomic<bool>& stop) {
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  threads.emplace_back([&] { watch(stop); });
  for (int c = 0; c < clients_; ++c) {
    threads.emplace_back([&, c] {
      HttpClient client(port_);
      for (std::uint64_t i = 0; !stop; ++i) {
        const int status = client.call(bhttp::verb::post, "/submit-draft",
                                       R"({"work_id":" ","scout_id":")" + fresh_key(c, i) + R"(","draft_text":"a"})");
        // Counts every attempt, so the failed ones are part of sent and of the rate in the
        // summary.
        ++sent;
        if (status != 200) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  seconds_ = std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string ReputationFlood::summary() const {
  char line[320];
  // A rate is worked out only once run has stored a time above zero; before that it prints as 0.
  std::snprintf(line, sizeof line,
                "reputation flood (%d clients, a new 128-byte key each): %llu updates (%.0f/s), %llu not 200; "
                "node_reputation.json replaced %llu times, longest gap %.1f s, %.1f MiB at the end",
                clients_, static_cast<unsigned long long>(sent.load()), seconds_ > 0 ? sent / seconds_ : 0.0,
                static_cast<unsigned long long>(failed.load()), static_cast<unsigned long long>(rewrites.load()),
                longest_gap_ms / 1000.0, file_bytes / 1048576.0);
  return line;
}

}  // namespace kovra::bench
