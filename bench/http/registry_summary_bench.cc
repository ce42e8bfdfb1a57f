// GET "/metrics/summary" with the node registry at its cap, asked from 8
// connections at once through the real control server, beside a task that
// updates one registry entry every millisecond as the signed heartbeat,
// registration and metric-report routes do. Reported: how long a summary
// takes (the answered ones; the reply budget refuses some of 8 at once), and
// how long that update waited for the registry meanwhile. Run
// by hand:
//   registry_summary_bench [--seconds=10]
#include <benchmark/benchmark.h>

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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/app_state.h"
#include "api/control_router.h"
#include "api/http/test_client.h"
#include "core/clock.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;

// Written by main before the benchmarks start and only read after that, so it needs no lock.
int g_seconds = 10;
constexpr int kConnections = 8;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes the samples by value, so sorting leaves the caller's order alone. The rank is q times the
// count, rounded down and held to the last index: of 4 samples, 0.5 picks index 2, the upper of
// the middle two, and 1.0 gives 4, cut to 3, the maximum. No samples give 0.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Left-pads i with fill to width characters: 64, 42 and 'k' give 62 letters k and then 42. The
// digits of i must fit in width, or the unsigned subtraction wraps and the string constructor
// throws.
std::string text(std::size_t width, std::size_t i, char fill) {
  std::string n = std::to_string(i);
  return std::string(width - n.size(), fill) + n;
}

void BM_SummaryBesideRegistryUpdates(benchmark::State& bench) {
  for (auto _ : bench) {
    kovra::api::AppState state =
        kovra::api::make_app_state((std::filesystem::temp_directory_path() / "registry_summary_bench.json").string());
    {
      // Nothing else uses the registry yet, so the lock is free. The block ends the hold before
      // the server and the updates start.
      auto registry = state.node_registry->try_lock().value();
      for (std::size_t i = 0; i < kovra::api::kNodeRegistryCapacity; ++i) {
        // UINT64_MAX has 20 decimal digits, the most a uint64_t can have.
        registry->upsert(kovra::wire::NodeSummary{text(64, i, 'k'), text(64, i, 'r'), UINT64_MAX, UINT64_MAX,
                                                  UINT64_MAX, kovra::now_ms(), true});
      }
    }
    kovra::api::http::testing::RunningServer server(kovra::api::build_control_router(state), {}, 4);
    std::atomic<bool> stop{false};
    // Guards summary_ms, reply_bytes and refused, which the client threads share. wait_ms needs no
    // lock: the update thread alone appends to it, and it is read after that thread is joined.
    std::mutex mu;
    std::vector<double> summary_ms, wait_ms;
    std::size_t reply_bytes = 0, refused = 0;

    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&] {
        asio::io_context io;
        beast::tcp_stream stream(io);
        stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
        // Outlives the loop because a read may take in bytes past the end of one response, which
        // the next read on this connection needs.
        beast::flat_buffer buffer;
        while (!stop) {
          bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/metrics/summary", 11);
          req.set(bhttp::field::host, "127.0.0.1");
          const auto t0 = Clock::now();
          bhttp::write(stream, req);
          bhttp::response_parser<bhttp::string_body> parser;
          // Beast caps a response body at 8 MB by default; past that the read would throw, and an
          // exception leaving a thread's function ends the process.
          parser.body_limit(boost::none);
          bhttp::read(stream, buffer, parser);
          const double ms = ms_since(t0);
          // Locked after the time is taken, so waiting for another client's bookkeeping does not
          // count towards the request.
          std::lock_guard lk(mu);
          if (parser.get().result() != bhttp::status::ok) {
            ++refused;  // the reply budget full: asked again at once
            continue;
          }
          summary_ms.push_back(ms);
          reply_bytes = parser.get().body().size();
        }
      });
    }
    // The update runs on a context of its own, so its wait is the lock's,
    // not the server's threads'.
    asio::io_context updates;
    asio::co_spawn(
        updates,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer pause(co_await asio::this_coro::executor);
          for (std::size_t i = 0; !stop; ++i) {
            const auto t0 = Clock::now();
            {
              auto registry = co_await state.node_registry->lock();
              // The key wraps at the capacity, so each update names an entry put in by the fill
              // above.
              registry->upsert(kovra::wire::NodeSummary{text(64, i % kovra::api::kNodeRegistryCapacity, 'k'),
                                                        text(64, i, 'r'), 1, 2, 3, kovra::now_ms(), true});
            }
            // Covers the wait for the lock, the upsert and the release.
            wait_ms.push_back(ms_since(t0));
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(asio::use_awaitable);
          }
        },
        asio::detached);
    // The coroutine starts running here; run() returns once it has seen stop and finished, as no
    // other work is left.
    std::thread update_thread([&] { updates.run(); });
    std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
    // Clients check this between requests, so one in flight completes first. Both joins must
    // precede the figures below, which read the shared vectors without the mutex.
    stop = true;
    for (auto& t : clients) t.join();
    update_thread.join();

    std::printf("GET /metrics/summary, %zu registry entries, %d connections: %zu answers of %.1f MiB (%zu more refused "
                "503), p50 %.1f ms, p99 %.1f ms; a registry update every 1 ms beside them: %zu, waited p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms\n",
                kovra::api::kNodeRegistryCapacity, kConnections, summary_ms.size(), reply_bytes / 1048576.0, refused,
                percentile(summary_ms, 0.5), percentile(summary_ms, 0.99), wait_ms.size(), percentile(wait_ms, 0.5),
                percentile(wait_ms, 0.99), percentile(wait_ms, 1.0));
    bench.counters["summary_p99_ms"] = percentile(summary_ms, 0.99);
    bench.counters["update_wait_p99_ms"] = percentile(wait_ms, 0.99);
    bench.counters["update_wait_max_ms"] = percentile(wait_ms, 1.0);
  }
}
// One iteration lasts g_seconds by itself. Real time is used because the benchmark's thread mostly
// sleeps, so its CPU time would say little.
BENCHMARK(BM_SummaryBesideRegistryUpdates)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// Takes out --seconds before the library sees it, since ReportUnrecognizedArguments would reject
// it. The other arguments move down to close the gap: with --seconds=3 and one more flag, argc
// goes from 3 to 2.
int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--seconds=")) {
      g_seconds = std::atoi(argv[i] + 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
