// GET "/layers/next" through the real control server on loopback, with
// the stores a request reads filled to their caps: the node registry
// (10,000 entries), the reputation map (65,536) and the layer-host
// directory (16,384 announcements, a quarter of them hosts of the asked
// layer). Prints:
//   - the server's CPU per request, from a run of sequential requests on
//     one keep-alive connection (the CPU clocks of the server's threads);
//   - p50 / p99 / max latency of 64 connections asking at once, each
//     request back to back on its own connection;
//   - for scale, what one copy of the registry and the reputation map
//     costs, which is what each request used to pay.
// Every answer is compared with the first one, so a fast wrong answer
// does not pass for a fast one.
//
// With KOVRA_BENCH_NEW_KEYS_PER_S set, a flood of that many new reputation
// keys a second (as the node services record them, with the node's own
// save pacing) runs through the concurrent phase: at the store's cap each
// new key evicts the oldest record under the lock this route reads under.
// The hosts' records are the newest, so the flood never evicts them and
// the answer stays the same.
//
// Run by hand from the release tree: build/release/bench/layers/layers_bench
// Settings (environment): KOVRA_BENCH_SERVER_THREADS (the node's own count,
// at least 2), KOVRA_BENCH_SEQUENTIAL (2000), KOVRA_BENCH_CONNECTIONS (64),
// KOVRA_BENCH_ROUNDS (requests per connection, 200), KOVRA_BENCH_NEW_KEYS_PER_S
// (0: no flood).

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "api/app_state.h"
#include "api/control_router.h"
#include "api/http/server.h"
#include "api/reputation_updates.h"
#include "core/clock.h"
#include "process_memory.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kHosts = 256;  // peers announcing the asked layer
constexpr const char* kTarget = "/layers/next?current_layer=0&limit=16";

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

// A 64-character hex text, like a node key, distinct per (tag, i).
std::string key_text(char tag, size_t i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%c%063zx", tag, i * 2654435761u);
  return std::string(buf, 64);
}

std::string host_id(size_t i) { return key_text('h', i); }

// The hosts first, then other nodes, up to the registry's cap; roles of
// the longest length the signed routes take.
void fill_registry(kovra::api::NodeRegistry& registry) {
  for (size_t i = 0; registry.size() < registry.capacity(); ++i) {
    const std::string key = i < kHosts ? host_id(i) : key_text('n', i);
    registry.upsert(kovra::wire::NodeSummary{key, std::string(64, 'r'), i % 70, (i * 37) % 900, i, 1, true});
  }
}

// The hosts with varied records, then 128-byte keys up to the cap.
void fill_reputation(kovra::network::ReputationStore& store) {
  const size_t cap = kovra::network::ReputationStore::kDefaultMaxEntries;
  for (size_t i = 0; store.size() < cap; ++i) {
    const std::string key = i < kHosts ? host_id(i) : key_text('p', i) + std::string(64, 'k');
    kovra::network::NodeReputation& r = store.update(key);
    r.success_count = i % 50;
    r.failure_count = i % 7;
    r.identity_score = static_cast<double>(i % 10) / 10;
    r.hardware_capability_score = static_cast<double>(i % 4) / 4;
    // The hosts' records newest of all (a year ahead), so a flood of new
    // keys evicts only the others.
    r.last_updated_ms = i < kHosts ? kovra::now_ms() + 365ull * 24 * 3600 * 1000 : 1 + i;
  }
}

// Every host at the per-peer cap of 64 announcements: 16 ranges starting
// at the asked layer and 48 elsewhere; 16,384 entries in all. Announced
// afresh before each phase, so nothing expires during one.
void fill_directory(kovra::network::LayerHostDirectory& directory) {
  const kovra::u128 now = kovra::now_ms();
  const kovra::u128 expires = now + kovra::network::LayerHostDirectory::kMaxLifetimeMs;
  for (size_t i = 0; i < kHosts; ++i) {
    for (uint32_t r = 0; r < 64; ++r) {
      kovra::network::LayerHostAnnouncement a{"default-model", 1, 1 + r, host_id(i), now, expires};
      if (r >= 16) {
        a.model_id = "model-" + std::to_string(r % 4);
        a.layer_start = 2 + r;
      }
      directory.upsert(std::move(a), now);
    }
  }
}

// CPU time of a set of threads, in seconds.
double threads_cpu_seconds(const std::vector<pthread_t>& threads) {
  double total = 0;
  for (pthread_t t : threads) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t, &id) == 0 && clock_gettime(id, &ts) == 0) {
      total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
  }
  return total;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using kovra::bench::rss_mib;

// The control server on its own threads, whose CPU clocks we read.
class Server {
 public:
  Server(kovra::api::AppState& app, int threads) : server_(kovra::api::build_control_router(app), {}) {
    kovra::Status bound = server_.bind(ioc_.get_executor(), {asio::ip::address_v4::loopback(), 0});
    if (!bound.ok()) {
      std::fprintf(stderr, "bind: %s\n", bound.error().message().c_str());
      std::exit(1);
    }
    asio::co_spawn(ioc_, server_.serve(), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // The clients have closed their connections by now: once the server is
  // closed the context runs out of work and its threads end by themselves,
  // each connection's frame finished rather than destroyed mid-way.
  ~Server() {
    asio::post(ioc_, [this] { server_.close(); });
    for (int i = 0; i < 500 && !ioc_.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return server_.local_endpoint().port(); }
  std::vector<pthread_t> handles() {
    std::vector<pthread_t> out;
    for (auto& t : threads_) out.push_back(t.native_handle());
    return out;
  }

 private:
  kovra::api::http::HttpServer server_;
  asio::io_context ioc_;
  std::vector<std::thread> threads_;
};

struct Tally {
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::atomic<long> wrong{0};
};

// `rounds` requests back to back on one keep-alive connection.
asio::awaitable<void> client(uint16_t port, int rounds, const std::string& expected, Tally& tally) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<double> mine;
  mine.reserve(static_cast<size_t>(rounds));
  try {
    tcp::socket socket(executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    for (int i = 0; i < rounds; ++i) {
      bhttp::request<bhttp::empty_body> req(bhttp::verb::get, kTarget, 11);
      req.set(bhttp::field::host, "127.0.0.1");
      const auto start = Clock::now();
      co_await bhttp::async_write(socket, req, asio::use_awaitable);
      bhttp::response<bhttp::string_body> res;
      co_await bhttp::async_read(socket, buffer, res, asio::use_awaitable);
      mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (res.result() != bhttp::status::ok || (!expected.empty() && res.body() != expected)) ++tally.wrong;
    }
  } catch (const std::exception&) {
    tally.wrong += rounds - static_cast<long>(mine.size());
  }
  std::lock_guard lock(tally.mutex);
  tally.latencies_ms.insert(tally.latencies_ms.end(), mine.begin(), mine.end());
}

// `connections` clients at once on two client threads.
void run_clients(uint16_t port, int connections, int rounds, const std::string& expected, Tally& tally) {
  asio::io_context ioc;
  for (int c = 0; c < connections; ++c) asio::co_spawn(ioc, client(port, rounds, expected, tally), asio::detached);
  std::thread helper([&] { ioc.run(); });
  ioc.run();
  helper.join();
}

std::string first_answer(uint16_t port) {
  asio::io_context ioc;
  std::string body;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(ioc);
        co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
        bhttp::request<bhttp::empty_body> req(bhttp::verb::get, kTarget, 11);
        req.set(bhttp::field::host, "127.0.0.1");
        co_await bhttp::async_write(socket, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> res;
        co_await bhttp::async_read(socket, buffer, res, asio::use_awaitable);
        body = res.body();
      },
      asio::detached);
  ioc.run();
  return body;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[at];
}

// New keys recorded as failures at `per_second` on a thread of its own
// until stop is set; how many it recorded.
class NewKeyFlood {
 public:
  NewKeyFlood(kovra::api::AppState& app, int per_second) : app_(app), per_second_(per_second) {
    if (per_second_ <= 0) return;
    asio::co_spawn(ioc_, run(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~NewKeyFlood() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long recorded() const { return recorded_; }

 private:
  asio::awaitable<void> run() {
    asio::steady_timer timer(ioc_);
    const auto start = Clock::now();
    for (long n = 0; !stop_; ++n) {
      // Paced against the start, so a slow lock does not lower the rate.
      timer.expires_at(start + std::chrono::microseconds(n * 1'000'000 / per_second_));
      co_await timer.async_wait(asio::use_awaitable);
      co_await kovra::api::record_reputation_failure(app_, key_text('f', static_cast<size_t>(n)) +
                                                               std::string(64, 'f'));
      ++recorded_;
    }
    // Nothing left for a save to do once the file holds the flood; the
    // context can then stop with no save under way.
    co_await kovra::api::flush_reputation(app_);
    ioc_.stop();
  }

  kovra::api::AppState& app_;
  int per_second_;
  asio::io_context ioc_;
  std::atomic<bool> stop_{false};
  std::atomic<long> recorded_{0};
  std::thread thread_;
};

}  // namespace

int main() {
  const int server_threads =
      env_int("KOVRA_BENCH_SERVER_THREADS", static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  const int sequential = env_int("KOVRA_BENCH_SEQUENTIAL", 2000);
  const int connections = env_int("KOVRA_BENCH_CONNECTIONS", 64);
  const int rounds = env_int("KOVRA_BENCH_ROUNDS", 200);
  const int new_keys_per_s = env_int("KOVRA_BENCH_NEW_KEYS_PER_S", 0);

  const std::string dir = "/tmp/kovra-layers-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  kovra::api::AppState app = kovra::api::make_app_state(dir + "/node_reputation.json");
  // Saved as the node saves: at most once per 5 s, and a large file by
  // its size at 1 MiB/s.
  app.reputation_saves = kovra::api::reputation_write_behind(
      app, kovra::runtime::WritePace{std::chrono::seconds(5), kovra::api::kReputationWriteRate});
  const double rss_empty = rss_mib();
  fill_registry(*app.node_registry->try_lock().value());
  const double rss_registry = rss_mib();
  fill_reputation(*app.reputation->try_lock().value());
  const double rss_reputation = rss_mib();
  fill_directory(*app.layer_hosts->try_lock().value());
  const double rss_directory = rss_mib();
  std::printf("stores: registry %zu (RSS +%.1f MiB), reputation %zu (+%.1f MiB), directory %zu (+%.1f MiB)\n",
              app.node_registry->try_lock().value()->size(), rss_registry - rss_empty,
              app.reputation->try_lock().value()->size(), rss_reputation - rss_registry,
              app.layer_hosts->try_lock().value()->size(), rss_directory - rss_reputation);

  // What a copy of both stores costs, for scale.
  {
    const int copies = 5;
    const auto start = Clock::now();
    size_t sink = 0;
    for (int i = 0; i < copies; ++i) {
      auto registry = app.node_registry->try_lock().value()->entries();
      auto reputation = app.reputation->try_lock().value()->records();
      sink += registry.size() + reputation.size();
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / copies;
    std::printf("one copy of registry + reputation map (reference): %.2f ms (%zu)\n", ms, sink / copies);
  }

  {
    Server server(app, server_threads);
    const std::string expected = first_answer(server.port());
    std::printf("answer: %s\n", expected.c_str());

    fill_directory(*app.layer_hosts->try_lock().value());
    Tally one;
    const double cpu_before = threads_cpu_seconds(server.handles());
    const auto wall_start = Clock::now();
    run_clients(server.port(), 1, sequential, expected, one);
    const double wall_s = std::chrono::duration<double>(Clock::now() - wall_start).count();
    const double cpu_s = threads_cpu_seconds(server.handles()) - cpu_before;
    std::printf("sequential, 1 connection, %d requests: server CPU %.1f us/request, latency p50 %.3f ms, "
                "p99 %.3f ms, %.0f req/s, %ld wrong\n",
                sequential, cpu_s / sequential * 1e6, percentile(one.latencies_ms, 0.5),
                percentile(one.latencies_ms, 0.99), sequential / wall_s, one.wrong.load());

    fill_directory(*app.layer_hosts->try_lock().value());
    Tally many;
    const double process_before = process_cpu_seconds();
    const double server_before = threads_cpu_seconds(server.handles());
    const auto start = Clock::now();
    long flooded = 0;
    {
      NewKeyFlood flood(app, new_keys_per_s);
      run_clients(server.port(), connections, rounds, expected, many);
      flooded = flood.recorded();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (new_keys_per_s > 0) {
      std::printf("during a flood of new reputation keys: %ld recorded in %.1f s (%.0f/s), store %zu\n", flooded,
                  elapsed, static_cast<double>(flooded) / elapsed, app.reputation->try_lock().value()->size());
    }
    const double server_cpu = threads_cpu_seconds(server.handles()) - server_before;
    const long total = static_cast<long>(connections) * rounds;
    std::printf("concurrent, %d connections x %d requests (%d server threads): p50 %.3f ms, p99 %.3f ms, "
                "max %.3f ms, %.0f req/s, server CPU %.1f us/request (process %.1f), %ld wrong\n",
                connections, rounds, server_threads, percentile(many.latencies_ms, 0.5),
                percentile(many.latencies_ms, 0.99), percentile(many.latencies_ms, 1.0), total / elapsed,
                server_cpu / static_cast<double>(total) * 1e6,
                (process_cpu_seconds() - process_before) / static_cast<double>(total) * 1e6, many.wrong.load());
    std::printf("RSS after the runs: +%.1f MiB\n", rss_mib() - rss_empty);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
