// The reputation store at its cap: a node_reputation.json of 65,536 records
// keyed by 128-byte texts is loaded, then several clients update it as fast
// as the store lets them (most updates hit known keys, some bring a new key
// that evicts the oldest) while the file is written behind them with the
// node's own pacing. Prints the resident size after the load and during the
// updates (peak, at the end, after a heap trim), and what the saves cost:
// writes, bytes written per second, how long a save holds the store.
//
//   reputation_store_bench [--seconds=12] [--clients=16] [--threads=4]
//                          [--entries=65536] [--new_key_percent=10]
//
// Not a ctest: run it by hand in the release tree.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/app_state.h"
#include "api/reputation_updates.h"
#include "network/reputation_file.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long flag(int argc, char** argv, const char* name, long fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atol(argv[i] + prefix.size());
  }
  return fallback;
}

double rss_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double trimmed_rss_mib() {
  malloc_trim(0);
  return rss_mib();
}

// Bytes this process has handed to write(2) so far.
uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "wchar:") return value;
  }
  return 0;
}

// A 128-byte key, the longest the routes let through.
std::string key_of(uint64_t i) {
  std::string k = "node-" + std::to_string(i) + "-";
  k.resize(128, 'k');
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = flag(argc, argv, "seconds", 12);
  const long clients = flag(argc, argv, "clients", 16);
  const long threads = flag(argc, argv, "threads", 4);
  const long entries = flag(argc, argv, "entries", 65536);
  const long new_key_percent = flag(argc, argv, "new_key_percent", 10);

  const fs::path dir = fs::temp_directory_path() / ("kovra-reputation-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "node_reputation.json";

  const double rss_start = trimmed_rss_mib();
  {
    kovra::network::NodeReputationMap full;
    for (long i = 0; i < entries; ++i) {
      full[key_of(static_cast<uint64_t>(i))] = {static_cast<uint64_t>(i), 3, 123.456789, 0.73, 0.7,
                                                static_cast<kovra::u128>(1734230000000ull + static_cast<uint64_t>(i))};
    }
    (void)kovra::network::save_node_reputations(path, full);
  }
  const double file_mib = static_cast<double>(fs::file_size(path)) / 1048576.0;
  const double rss_before_load = trimmed_rss_mib();

  kovra::api::AppStateInputs in;
  in.reputation_path = path.string();
  in.reputations = kovra::network::load_node_reputations(path);
  kovra::api::AppState state = kovra::api::build_app_state(std::move(in)).state;
  const double rss_loaded = trimmed_rss_mib();
  std::printf("reputation store: %ld records, file %.1f MiB; rss %.1f MiB before the load, %.1f MiB loaded "
              "(+%.1f MiB)\n",
              entries, file_mib, rss_before_load, rss_loaded, rss_loaded - rss_before_load);
  (void)rss_start;

  asio::io_context ctx;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> updates{0};
  std::atomic<uint64_t> next_new_key{static_cast<uint64_t>(entries)};
  for (long c = 0; c < clients; ++c) {
    asio::co_spawn(
        ctx,
        [&, c]() -> asio::awaitable<void> {
          std::mt19937_64 rng(static_cast<uint64_t>(c) + 1);
          std::uniform_int_distribution<long> pick(0, entries - 1);
          std::uniform_int_distribution<long> percent(0, 99);
          for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            const std::string key = percent(rng) < new_key_percent ? key_of(next_new_key++)
                                                                   : key_of(static_cast<uint64_t>(pick(rng)));
            if (i % 2 == 0) {
              co_await kovra::api::record_reputation_success(state, key, 40.0 + static_cast<double>(i % 50));
            } else {
              co_await kovra::api::record_reputation_failure(state, key);
            }
            ++updates;
          }
        },
        asio::detached);
  }

  const uint64_t written_before = bytes_written();
  const uint64_t writes_before = state.reputation_file->writes();
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (long t = 0; t < threads; ++t) pool.emplace_back([&] { ctx.run(); });

  double peak = rss_mib();
  std::string trend;
  for (long s = 0; s < seconds * 10; ++s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peak = std::max(peak, rss_mib());
    if (s % 10 == 9) trend += " " + std::to_string(static_cast<int>(rss_mib()));
  }
  stop = true;
  for (auto& t : pool) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t written = bytes_written() - written_before;
  const uint64_t writes = state.reputation_file->writes() - writes_before;
  const double rss_end = rss_mib();
  const double rss_end_trimmed = trimmed_rss_mib();

  // The shutdown's write of what is left.
  asio::io_context last;
  auto flushed = asio::co_spawn(last, kovra::api::flush_reputation(state), asio::use_future);
  last.run();
  flushed.get();
  size_t records = 0;
  {
    auto store = state.reputation->try_lock();
    if (store) records = (*store)->size();
  }

  std::printf("updates: %llu from %ld clients on %ld threads in %.1f s (%.0f per s), %zu records at the end\n",
              static_cast<unsigned long long>(updates.load()), clients, threads, elapsed,
              static_cast<double>(updates.load()) / elapsed, records);
  std::printf("rss during updates: peak %.1f MiB (+%.1f over loaded), %.1f MiB at the end, %.1f MiB after a heap "
              "trim (+%.1f over loaded)\n",
              peak, peak - rss_loaded, rss_end, rss_end_trimmed, rss_end_trimmed - rss_loaded);
  std::printf("rss each second (MiB):%s\n", trend.c_str());
  std::printf("saves: %llu writes, %.1f MiB written, %.3f MiB/s\n", static_cast<unsigned long long>(writes),
              static_cast<double>(written) / 1048576.0, static_cast<double>(written) / 1048576.0 / elapsed);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
