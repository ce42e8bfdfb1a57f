// Soak: three real kovra-daemon nodes on loopback, connected to each other,
// carry work gossip at a steady rate for a long run. Work requests go to
// the nodes' POST "/broadcast-work" routes in turn; each node publishes its
// share on "kovra-work" and the others receive it. The run samples every
// node's resident memory and reads their logs for WARN and ERROR lines, and
// prints memory at the start and end of the load and every such line.
//
//   soak_bench [--soak_seconds=600] [--soak_rate=100] [benchmark flags]
//
// Not part of the test suite: it runs for minutes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "main/testing/node_process.h"
#include "soak_clients.h"

namespace {

using kovra::daemon::testing::NodePorts;
using kovra::daemon::testing::NodeProcess;
using kovra::daemon::testing::slurp;

uint64_t g_seconds = 600;
uint64_t g_rate = 100;

// Resident set size of a process in KiB, from /proc; 0 when it is gone.
uint64_t rss_kib(pid_t pid) {
  std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// The "message" field of a JSON log line, for grouping.
std::string message_of(const std::string& line) {
  const std::string key = "\"message\":\"";
  auto at = line.find(key);
  if (at == std::string::npos) return line.substr(0, 160);
  at += key.size();
  auto end = line.find('"', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// WARN and ERROR lines of a log from byte offset `from`, counted by
// level and message.
std::map<std::string, uint64_t> alarming_lines(const std::string& log, size_t from) {
  std::map<std::string, uint64_t> found;
  size_t pos = std::min(from, log.size());
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    for (const char* level : {"WARN", "ERROR"}) {
      if (line.find(std::string("\"level\":\"") + level + "\"") != std::string::npos) {
        ++found[std::string(level) + " " + message_of(line)];
      }
    }
    pos = end + 1;
  }
  return found;
}

struct SoakNode {
  std::unique_ptr<NodeProcess> process;
  NodePorts ports;
  std::string peer_id;
};

// The peer id the node wrote to its topology file.
std::string peer_id_of(const NodeProcess& node) {
  std::string topology = slurp(node.data_dir() / "topology.json");
  const std::string key = "\"kovra_peer_id\":\"";
  auto at = topology.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return topology.substr(at, topology.find('"', at) - at);
}

void BM_ThreeNodeSoak(benchmark::State& state) {
  char tmpl[] = "/tmp/kovra-soak-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path root = tmpl;
  std::vector<SoakNode> nodes(3);
  // The first node is everyone's bootstrap peer; the third also knows the
  // second, so the three form a triangle.
  for (size_t i = 0; i < nodes.size(); ++i) {
    SoakNode& n = nodes[i];
    n.process = std::make_unique<NodeProcess>(root / ("node" + std::to_string(i)),
                                              std::map<std::string, std::string>{{"KOVRA_MDNS", "off"}});
    n.ports = NodePorts::pick();
    std::vector<std::string> args = n.ports.args();
    for (size_t j = 0; j < i; ++j) {
      args.insert(args.end(), {"--bootstrap-node", "/ip4/127.0.0.1/tcp/" + std::to_string(nodes[j].ports.tcp) +
                                                       "/p2p/" + nodes[j].peer_id});
    }
    n.process->start(args);
    if (!n.process->wait_for([&](const std::string&) { return !peer_id_of(*n.process).empty(); })) {
      state.SkipWithError(("node " + std::to_string(i) + " did not start: " + n.process->err()).c_str());
      return;
    }
    n.peer_id = peer_id_of(*n.process);
  }
  // Each node sees the other two.
  for (size_t i = 0; i < nodes.size(); ++i) {
    bool joined = nodes[i].process->wait_for([&](const std::string& out) {
      size_t seen = 0;
      for (size_t j = 0; j < nodes.size(); ++j) {
        if (j != i && out.find("\"peer connected\",\"peer_id\":\"" + nodes[j].peer_id) != std::string::npos) ++seen;
      }
      return seen == nodes.size() - 1;
    }, std::chrono::seconds(30));
    if (!joined) {
      state.SkipWithError(("node " + std::to_string(i) + " did not connect to both others").c_str());
      return;
    }
  }
  // Past the gossip heartbeat's first delay, so the mesh has formed.
  std::this_thread::sleep_for(std::chrono::seconds(6));

  std::vector<size_t> log_mark;
  std::vector<uint64_t> rss_start, rss_peak;
  for (SoakNode& n : nodes) {
    log_mark.push_back(n.process->out().size());
    rss_start.push_back(rss_kib(n.process->pid()));
    rss_peak.push_back(rss_start.back());
  }

  std::vector<std::unique_ptr<kovra::bench::HttpClient>> clients;
  for (SoakNode& n : nodes) clients.push_back(std::make_unique<kovra::bench::HttpClient>(n.ports.control));
  uint64_t sent = 0, ok = 0, refused = 0, failed = 0;

  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + std::chrono::seconds(g_seconds);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max<uint64_t>(1, g_rate));
    auto next = started;
    auto next_sample = started + std::chrono::seconds(60);
    while (next < until) {
      std::this_thread::sleep_until(next);
      const std::string id = "soak-" + std::to_string(sent);
      const std::string body = R"({"request_id":")" + id +
                               R"(","prompt_context":"Summarise the soak run so far in one line.","min_tokens":8})";
      const int status = clients[sent % clients.size()]->call(kovra::bench::bhttp::verb::post, "/broadcast-work", body);
      ++sent;
      if (status == 200) {
        ++ok;
      } else if (status == 0) {
        ++failed;
      } else {
        ++refused;
      }
      next += period;
      if (std::chrono::steady_clock::now() >= next_sample) {
        next_sample += std::chrono::seconds(60);
        std::string line;
        for (size_t i = 0; i < nodes.size(); ++i) {
          uint64_t r = rss_kib(nodes[i].process->pid());
          rss_peak[i] = std::max(rss_peak[i], r);
          line += " " + std::to_string(r / 1024) + " MiB";
        }
        const auto minute = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        std::fprintf(stderr, "soak %4llds: rss%s, sent %llu\n", static_cast<long long>(minute.count()), line.c_str(),
                     static_cast<unsigned long long>(sent));
      }
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["sent_per_s"] = static_cast<double>(sent) / elapsed;
  }

  std::vector<uint64_t> rss_end;
  bool all_running = true;
  for (size_t i = 0; i < nodes.size(); ++i) {
    all_running = all_running && nodes[i].process->running();
    rss_end.push_back(rss_kib(nodes[i].process->pid()));
    rss_peak[i] = std::max(rss_peak[i], rss_end.back());
  }

  std::printf("\nsoak: %llu s at %llu requests/s over three nodes: sent %llu, 200 %llu, refused %llu, failed %llu\n",
              static_cast<unsigned long long>(g_seconds), static_cast<unsigned long long>(g_rate),
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(ok),
              static_cast<unsigned long long>(refused), static_cast<unsigned long long>(failed));
  std::printf("%-6s %12s %12s %12s %12s\n", "node", "rss start", "rss end", "rss peak", "growth");
  uint64_t alarms = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const double growth = static_cast<double>(rss_end[i]) - static_cast<double>(rss_start[i]);
    std::printf("%-6zu %9.1f MiB %9.1f MiB %9.1f MiB %+9.1f MiB\n", i, rss_start[i] / 1024.0, rss_end[i] / 1024.0,
                rss_peak[i] / 1024.0, growth / 1024.0);
    state.counters["rss_start_mib_" + std::to_string(i)] = rss_start[i] / 1024.0;
    state.counters["rss_end_mib_" + std::to_string(i)] = rss_end[i] / 1024.0;
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string log = nodes[i].process->out();
    for (const auto& [phase, from, to] : {std::tuple<const char*, size_t, size_t>{"start-up", 0, log_mark[i]},
                                          std::tuple<const char*, size_t, size_t>{"load", log_mark[i], log.size()}}) {
      for (const auto& [what, count] : alarming_lines(log.substr(0, to), from)) {
        std::printf("node %zu %-8s %6llu x %s\n", i, phase, static_cast<unsigned long long>(count), what.c_str());
        if (std::string_view(phase) == "load") alarms += count;
      }
    }
  }
  std::printf("WARN/ERROR lines during the load: %llu; all nodes still running: %s\n",
              static_cast<unsigned long long>(alarms), all_running ? "yes" : "no");
  state.counters["alarms_during_load"] = static_cast<double>(alarms);
  state.counters["failed"] = static_cast<double>(failed);

  for (SoakNode& n : nodes) n.process->terminate();
  std::filesystem::remove_all(root);
  if (!all_running) state.SkipWithError("a node stopped during the soak");
}

// Takes the soak's own flags out of argv before the benchmark library
// reads the rest.
void take_soak_flags(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--soak_seconds=")) {
      g_seconds = std::strtoull(argv[i] + 15, nullptr, 10);
    } else if (a.starts_with("--soak_rate=")) {
      g_rate = std::strtoull(argv[i] + 12, nullptr, 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
}

}  // namespace

BENCHMARK(BM_ThreeNodeSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
  take_soak_flags(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
