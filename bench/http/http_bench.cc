// GET "/node/status" on the control server (our Beast server, router, CORS
// layer and the real handler) under wrk, beside a minimal Beast server that
// answers every request with a fixed "hello" in the same run: the reference
// for what this machine's loopback and Beast can do. Both servers get the
// same number of threads. The goal is at least 0.7 of the reference's
// requests per second. A third server, ours with one fixed-answer route,
// tells the server layer's cost apart from the handler's.
//
// Before the timed run of the control server, a checked run compares every
// answer with the expected body, and the process's resident size is taken
// before and after, so the run also shows that nothing is mixed up, lost or
// leaked under load.
//
// Settings (environment): KOVRA_BENCH_WRK_SECONDS (10), KOVRA_BENCH_WRK_THREADS
// (8), KOVRA_BENCH_WRK_CONNECTIONS (256), KOVRA_BENCH_SERVER_THREADS (2).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "api/app_state.h"
#include "api/control_router.h"
#include "api/http/server.h"
#include "process_memory.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

// ---- the reference: keep-alive HTTP/1.1, one fixed answer --------------

asio::awaitable<void> hello_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::empty_body> req;
    auto [read_ec, n] = co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (read_ec) break;
    bhttp::response<bhttp::string_body> res(bhttp::status::ok, req.version());
    res.set(bhttp::field::content_type, "text/plain");
    res.keep_alive(req.keep_alive());
    res.body() = "hello";
    res.prepare_payload();
    auto [write_ec, m] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (write_ec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> hello_accept(tcp::acceptor& acceptor) {
  for (;;) {
    // Each connection on a strand of its own, like the control server.
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acceptor.is_open()) co_return;
      continue;
    }
    asio::co_spawn(strand, hello_session(std::move(socket)), asio::detached);
  }
}

// ---- wrk ----------------------------------------------------------------

struct WrkFigures {
  double requests_per_second = 0;
  double p99_ms = 0;
  double requests = 0;
  double failures = 0;  // non-2xx answers, socket errors and timeouts
  std::string text;
};

double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000.0;
  if (unit == "s") return value * 1000.0;
  if (unit == "m") return value * 60000.0;
  return value;  // "ms"
}

// Everything a command writes, or none when it cannot run or fails.
std::optional<std::string> command_output(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
  if (::pclose(p) != 0) return std::nullopt;
  return text;
}

// wrk against path on the loopback port, with the bench's threads and
// connections; `options` comes before the address.
std::string wrk_command(uint16_t port, const std::string& path, int seconds, const std::string& options) {
  const int threads = env_int("KOVRA_BENCH_WRK_THREADS", 8);
  const int connections = env_int("KOVRA_BENCH_WRK_CONNECTIONS", 256);
  return "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
         "s --timeout 5s " + options + " http://127.0.0.1:" + std::to_string(port) + path;
}

std::optional<WrkFigures> run_wrk(uint16_t port, const std::string& path) {
  std::optional<std::string> text =
      command_output(wrk_command(port, path, env_int("KOVRA_BENCH_WRK_SECONDS", 10), "--latency"));
  if (!text) return std::nullopt;
  WrkFigures f;
  f.text = std::move(*text);

  std::smatch m;
  if (std::regex_search(f.text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    f.requests_per_second = std::stod(m[1]);
  } else {
    return std::nullopt;
  }
  if (std::regex_search(f.text, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)"))) {
    f.p99_ms = to_ms(std::stod(m[1]), m[2]);
  }
  if (std::regex_search(f.text, m, std::regex(R"((\d+) requests in)"))) f.requests = std::stod(m[1]);
  if (std::regex_search(f.text, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) {
    f.failures += std::stod(m[1]);
  }
  if (std::regex_search(f.text, m,
                        std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    for (int i = 1; i <= 4; ++i) f.failures += std::stod(m[i]);
  }
  return f;
}

// One GET on a fresh connection; the body, or empty on failure.
std::string fetch_once(uint16_t port, const std::string& path) {
  try {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::address_v4::loopback(), port});
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, path, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(s, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    return res.result() == bhttp::status::ok ? res.body() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

using kovra::bench::rss_mib;

// A shorter wrk run whose script compares every answer with `expected`
// (status 200 and the exact body): responses must never be mixed up or
// cut. Returns the number of wrong answers plus socket errors, or -1 when
// wrk did not run.
double checked_run(uint16_t port, const std::string& path, const std::string& expected, const std::string& dir) {
  const std::string script = dir + "/check.lua";
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    std::fprintf(f,
                 "expected = [==[%s]==]\n"
                 "bad = 0\n"
                 "function response(status, headers, body)\n"
                 "  if status ~= 200 or body ~= expected then bad = bad + 1 end\n"
                 "end\n"
                 "local threads = {}\n"
                 "function setup(thread) table.insert(threads, thread) end\n"
                 "function done(summary, latency, requests)\n"
                 "  local total = 0\n"
                 "  for _, t in ipairs(threads) do total = total + t:get(\"bad\") end\n"
                 "  local e = summary.errors\n"
                 "  io.write(string.format(\"CHECKED %%d BAD %%d\\n\", summary.requests,\n"
                 "    total + e.connect + e.read + e.write + e.status + e.timeout))\n"
                 "end\n",
                 expected.c_str());
    std::fclose(f);
  } else {
    return -1;
  }
  std::optional<std::string> out = command_output(wrk_command(port, path, 3, "-s " + script));
  if (!out) return -1;
  long checked = 0, bad = 0;
  auto at = out->find("CHECKED ");
  if (at == std::string::npos || std::sscanf(out->c_str() + at, "CHECKED %ld BAD %ld", &checked, &bad) != 2) {
    return -1;
  }
  return checked > 0 ? static_cast<double>(bad) : -1;
}

std::map<std::string, std::vector<WrkFigures>> g_results;

void report(benchmark::State& state, const std::string& name, const std::optional<WrkFigures>& f) {
  if (!f) {
    state.SkipWithError("wrk did not run (is it installed?)");
    return;
  }
  state.SetIterationTime(static_cast<double>(env_int("KOVRA_BENCH_WRK_SECONDS", 10)));
  state.counters["req_per_s"] = f->requests_per_second;
  state.counters["p99_ms"] = f->p99_ms;
  state.counters["requests"] = f->requests;
  state.counters["failures"] = f->failures;
  g_results[name].push_back(*f);
}

// Runs an io_context on the bench's server threads for as long as it
// lives; on destruction stops the context and joins them.
class ServerThreads {
 public:
  explicit ServerThreads(asio::io_context& ioc) : ioc_(ioc) {
    const int n = env_int("KOVRA_BENCH_SERVER_THREADS", 2);
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~ServerThreads() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  ServerThreads(const ServerThreads&) = delete;
  ServerThreads& operator=(const ServerThreads&) = delete;

 private:
  asio::io_context& ioc_;
  std::vector<std::thread> threads_;
};

using Measure = std::function<std::optional<WrkFigures>(uint16_t port)>;

// Our server with `router` on a loopback port, measured by `measure`.
std::optional<WrkFigures> measure_our_server(benchmark::State& state, kovra::api::http::Router router,
                                             const Measure& measure) {
  // Declared first, so the server outlives the context and no connection
  // frame is left pointing at it while the context shuts down.
  kovra::api::http::HttpServer server(std::move(router), {});
  asio::io_context ioc;
  kovra::Status bound = server.bind(ioc.get_executor(), {asio::ip::address_v4::loopback(), 0});
  if (!bound.ok()) {
    state.SkipWithError(bound.error().message().c_str());
    return std::nullopt;
  }
  asio::co_spawn(ioc, server.serve(), asio::detached);
  ServerThreads threads(ioc);
  std::optional<WrkFigures> f = measure(server.local_endpoint().port());
  asio::post(ioc, [&] { server.close(); });
  return f;
}

void BM_ControlServerNodeStatus(benchmark::State& state) {
  const std::string dir = "/tmp/kovra-http-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  kovra::api::AppState app = kovra::api::make_app_state(dir + "/node_reputation.json");
  for (auto _ : state) {
    auto f = measure_our_server(state, kovra::api::build_control_router(app), [&](uint16_t port) {
      // First a checked run (it also warms the server up), then the timed
      // one; the resident size after each shows whether memory stays flat.
      const std::string expected = fetch_once(port, "/node/status");
      state.counters["rss_start_mib"] = rss_mib();
      state.counters["wrong_answers"] = expected.empty() ? -1 : checked_run(port, "/node/status", expected, dir);
      state.counters["rss_after_check_mib"] = rss_mib();
      auto timed = run_wrk(port, "/node/status");
      state.counters["rss_after_run_mib"] = rss_mib();
      return timed;
    });
    report(state, "control", f);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ControlServerNodeStatus)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Our server and router with one fixed-answer route: what the server layer
// costs without the node's handler, to tell the two apart.
void BM_OurServerFixedRoute(benchmark::State& state) {
  for (auto _ : state) {
    kovra::api::http::Router router;
    router.get("/node/status", [](kovra::api::http::Request&) -> asio::awaitable<kovra::api::http::Reply> {
      co_return kovra::api::http::text_response(bhttp::status::ok, "hello");
    });
    auto f = measure_our_server(state, std::move(router), [](uint16_t port) { return run_wrk(port, "/node/status"); });
    report(state, "fixed", f);
  }
}
BENCHMARK(BM_OurServerFixedRoute)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_MinimalBeastHello(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<WrkFigures> f;
    {
      asio::io_context ioc;
      tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
      asio::co_spawn(ioc, hello_accept(acceptor), asio::detached);
      ServerThreads threads(ioc);
      f = run_wrk(acceptor.local_endpoint().port(), "/node/status");
      asio::post(ioc, [&] { acceptor.close(); });
    }
    report(state, "hello", f);
  }
}
BENCHMARK(BM_MinimalBeastHello)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The run of median requests per second.
const WrkFigures& median(std::vector<WrkFigures>& runs) {
  std::sort(runs.begin(), runs.end(),
            [](const WrkFigures& a, const WrkFigures& b) { return a.requests_per_second < b.requests_per_second; });
  return runs[runs.size() / 2];
}

}  // namespace

// Unless told otherwise, each server is measured three times, the runs of
// the two interleaved at random, and the medians compared: on a shared
// machine one run of each says little.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool repetitions_given = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).starts_with("--benchmark_repetitions")) repetitions_given = true;
  }
  static char repetitions[] = "--benchmark_repetitions=3";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=false";
  if (!repetitions_given) {
    args.push_back(repetitions);
    args.push_back(interleave);
    args.push_back(aggregates);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  auto line = [](const char* label, const char* key) -> double {
    auto it = g_results.find(key);
    if (it == g_results.end()) return 0;
    const WrkFigures& m = median(it->second);
    std::printf("%-26s (median of %zu): %.0f req/s, p99 %.2f ms, %.0f failures\n", label, it->second.size(),
                m.requests_per_second, m.p99_ms, m.failures);
    return m.requests_per_second;
  };
  const double control = line("control /node/status", "control");
  const double fixed = line("our server, fixed route", "fixed");
  const double hello = line("minimal Beast hello", "hello");
  if (hello > 0 && control > 0) std::printf("control / reference: %.3f (goal >= 0.7)\n", control / hello);
  if (hello > 0 && fixed > 0) std::printf("fixed route / reference: %.3f\n", fixed / hello);
  benchmark::Shutdown();
  return 0;
}
