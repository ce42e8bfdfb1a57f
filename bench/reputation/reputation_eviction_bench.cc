// What one new key costs the reputation store at its cap, where each new
// key gives the oldest record way: the store is filled with 65,536 records
// under 128-byte keys, then new keys arrive one after another, each as the
// node services record it (look up, update, set the time), with the time
// rising as a real clock does. Prints the cost per new key (mean, p50,
// p99, max) and, for comparison, per update of a known key. This is the
// time the caller holds the store's lock. Also prints the resident memory
// the full store took.
//
//   reputation_eviction_bench [--entries=65536] [--new_keys=20000]
//
// Not a ctest: run it by hand in the release tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "network/reputation_store.h"
#include "process_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

long flag(int argc, char** argv, const char* name, long fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atol(argv[i] + prefix.size());
  }
  return fallback;
}

// A 128-byte key, the longest the routes let through.
std::string key_of(uint64_t i) {
  std::string k = "node-" + std::to_string(i) + "-";
  k.resize(128, 'k');
  return k;
}

void record(kovra::network::ReputationStore& store, const std::string& key, kovra::u128 now) {
  const bool is_new = store.find(key) == nullptr;
  kovra::network::NodeReputation& r = store.update(key);
  if (is_new) r = {0, 0, 0.0, 0.8, 0.7, 0};
  ++r.failure_count;
  r.identity_score = std::max(0.0, r.identity_score - 0.02);
  r.last_updated_ms = now;
}

struct Summary {
  double mean_us, p50_us, p99_us, max_us;
};

Summary summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  auto at = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * static_cast<double>(us.size())))]; };
  return {sum / static_cast<double>(us.size()), at(0.5), at(0.99), us.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const long entries = flag(argc, argv, "entries", 65536);
  const long new_keys = flag(argc, argv, "new_keys", 20000);

  const double rss_empty = kovra::bench::rss_mib();
  kovra::network::ReputationStore store({}, static_cast<size_t>(entries));
  kovra::u128 now = 1734230000000;
  for (long i = 0; i < entries; ++i) record(store, key_of(static_cast<uint64_t>(i)), ++now);
  const double rss_full = kovra::bench::rss_mib();

  // Keys made up front, so only the store is timed.
  std::vector<std::string> fresh;
  for (long i = 0; i < new_keys; ++i) fresh.push_back(key_of(static_cast<uint64_t>(entries + i)));
  std::vector<double> new_us;
  new_us.reserve(fresh.size());
  for (const std::string& key : fresh) {
    const auto t0 = Clock::now();
    record(store, key, ++now);
    new_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }

  std::vector<std::string> known;
  for (long i = 0; i < new_keys; ++i) known.push_back(key_of(static_cast<uint64_t>(entries + (i * 7919) % new_keys)));
  std::vector<double> known_us;
  known_us.reserve(known.size());
  for (const std::string& key : known) {
    const auto t0 = Clock::now();
    record(store, key, ++now);
    known_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }

  const Summary n = summarise(new_us);
  const Summary k = summarise(known_us);
  std::printf("store of %zu records at its cap of %ld: RSS +%.1f MiB\n", store.size(), entries,
              rss_full - rss_empty);
  std::printf("new key (evicts the oldest): mean %.2f us, p50 %.2f us, p99 %.2f us, max %.2f us (%ld keys)\n",
              n.mean_us, n.p50_us, n.p99_us, n.max_us, new_keys);
  std::printf("known key:                   mean %.2f us, p50 %.2f us, p99 %.2f us, max %.2f us\n", k.mean_us,
              k.p50_us, k.p99_us, k.max_us);
  return store.size() == static_cast<size_t>(entries) ? 0 : 1;
}
