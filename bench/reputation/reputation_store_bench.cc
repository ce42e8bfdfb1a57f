// The reputation store at its cap: a node_reputation.json of 65,536 records
// keyed by 128-byte texts is loaded, then several clients update it as fast
// as the store lets them (most updates hit known keys, some bring a new key
// that evicts the oldest) while the file is written behind them with the
// node's own saves and pacing (5 s, 1 MiB/s). Prints the resident size
// after the load and during the updates (peak, at the end, after a heap
// trim), and what the saves cost: writes, bytes written per second.
//
//   reputation_store_bench [--seconds=12] [--clients=16] [--threads=4]
//                          [--entries=65536] [--new_key_percent=10]
//                          [--copy_snapshots=1]
//
// --copy_snapshots=1 saves as the node once did, for comparison: a copy of
// the map per save, rendered into a fresh text, every 5 s whatever the
// file's size.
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
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "network/reputation_file.h"
#include "network/reputation_saves.h"
#include "runtime/blocking_pool.h"
#include "process_memory.h"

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

using kovra::bench::rss_mib;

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

// The node's update rules, in short: what matters here is that every
// update changes a record and marks the store for saving.
// The longest an update waited for the store's lock, in microseconds: a
// save holds it while it renders (or copies) the map.
std::atomic<uint64_t> g_longest_wait_us{0};

asio::awaitable<void> record(kovra::runtime::Shared<kovra::network::ReputationStore> store,
                             kovra::runtime::WriteBehind& saves, const std::string& key, bool success) {
  {
    const auto asked = Clock::now();
    auto locked = co_await store->lock();
    const auto waited = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count());
    for (uint64_t seen = g_longest_wait_us; waited > seen && !g_longest_wait_us.compare_exchange_weak(seen, waited);) {
    }
    const bool is_new = locked->find(key) == nullptr;
    kovra::network::NodeReputation& r = locked->update(key);
    if (is_new) r = {0, 0, 0.0, 0.8, 0.7, 0};
    if (success) {
      ++r.success_count;
      r.avg_latency_ms = 0.8 * r.avg_latency_ms + 0.2 * 42.0;
      r.identity_score = std::min(1.0, r.identity_score + 0.01);
    } else {
      ++r.failure_count;
      r.identity_score = std::max(0.0, r.identity_score - 0.02);
    }
    r.last_updated_ms = static_cast<kovra::u128>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
  saves.changed(co_await asio::this_coro::executor);
}

// How the node saved before: a copy of the map per save.
std::shared_ptr<kovra::runtime::WriteBehind> copying_saves(
    kovra::runtime::Shared<kovra::network::ReputationStore> store, std::shared_ptr<kovra::network::ReputationFile> file) {
  kovra::runtime::WriteBehind::SaveFn save = [store, file]() -> asio::awaitable<void> {
    kovra::network::ReputationSnapshot snapshot;
    {
      auto locked = co_await store->lock();
      snapshot = locked->snapshot();
    }
    auto write = [file, snap = std::move(snapshot)] { return file->save(snap); };
    kovra::Status saved = co_await kovra::runtime::blocking_pool().run(std::move(write));
    (void)saved;
  };
  return kovra::runtime::WriteBehind::create(std::move(save), std::chrono::seconds(5));
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = flag(argc, argv, "seconds", 12);
  const long clients = flag(argc, argv, "clients", 16);
  const long threads = flag(argc, argv, "threads", 4);
  const long entries = flag(argc, argv, "entries", 65536);
  const long new_key_percent = flag(argc, argv, "new_key_percent", 10);
  const bool copy_snapshots = flag(argc, argv, "copy_snapshots", 0) != 0;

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
    // What a save holds the lock for: rendering into a fresh buffer (the
    // first save) and into the kept one (every later save), in CPU time.
    std::string text;
    double cpu_ms[2];
    for (double& ms : cpu_ms) {
      const std::clock_t c0 = std::clock();
      kovra::network::render_node_reputations_into(text, full, nullptr, text.size());
      ms = static_cast<double>(std::clock() - c0) * 1000.0 / CLOCKS_PER_SEC;
    }
    std::printf("rendering the full store: %.0f ms of CPU into a fresh buffer, %.0f ms into the kept one\n",
                cpu_ms[0], cpu_ms[1]);
    (void)kovra::network::save_node_reputations(path, full);
  }
  const double file_mib = static_cast<double>(fs::file_size(path)) / 1048576.0;
  const double rss_before_load = trimmed_rss_mib();

  auto store = kovra::runtime::make_shared_guarded<kovra::network::ReputationStore>(
      kovra::network::load_node_reputations(path));
  auto file = std::make_shared<kovra::network::ReputationFile>(path);
  std::shared_ptr<kovra::runtime::WriteBehind> saves =
      copy_snapshots ? copying_saves(store, file)
                     : kovra::network::reputation_saves(store, file, {std::chrono::seconds(5), 1024 * 1024});
  const double rss_loaded = trimmed_rss_mib();
  std::printf("reputation store (%s): %ld records, file %.1f MiB; rss %.1f MiB before the load, %.1f MiB loaded "
              "(+%.1f MiB)\n",
              copy_snapshots ? "a copy per save, every 5 s" : "one buffer, 5 s and 1 MiB/s", entries, file_mib,
              rss_before_load, rss_loaded, rss_loaded - rss_before_load);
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
            co_await record(store, *saves, key, i % 2 == 0);
            ++updates;
          }
        },
        asio::detached);
  }

  const uint64_t written_before = bytes_written();
  const uint64_t writes_before = file->writes();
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
  // The writes of the load itself: a save still waiting out its gap
  // after the stop is not counted.
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t written = bytes_written() - written_before;
  const uint64_t writes = file->writes() - writes_before;
  stop = true;
  for (auto& t : pool) t.join();
  const double rss_end = rss_mib();
  const double rss_end_trimmed = trimmed_rss_mib();

  // The shutdown's write of what is left.
  asio::io_context last;
  auto flushed = asio::co_spawn(last, saves->flush(), asio::use_future);
  last.run();
  flushed.get();
  size_t records = 0;
  {
    auto locked = store->try_lock();
    if (locked) records = (*locked)->size();
  }

  std::printf("updates: %llu from %ld clients on %ld threads in %.1f s (%.0f per s), %zu records at the end\n",
              static_cast<unsigned long long>(updates.load()), clients, threads, elapsed,
              static_cast<double>(updates.load()) / elapsed, records);
  std::printf("rss during updates: peak %.1f MiB (+%.1f over loaded), %.1f MiB at the end, %.1f MiB after a heap "
              "trim (+%.1f over loaded)\n",
              peak, peak - rss_loaded, rss_end, rss_end_trimmed, rss_end_trimmed - rss_loaded);
  std::printf("rss each second (MiB):%s\n", trend.c_str());
  std::printf("saves: %llu writes, %.1f MiB written, %.3f MiB/s; longest wait of an update for the lock %.1f ms\n",
              static_cast<unsigned long long>(writes), static_cast<double>(written) / 1048576.0,
              static_cast<double>(written) / 1048576.0 / elapsed, g_longest_wait_us / 1000.0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
