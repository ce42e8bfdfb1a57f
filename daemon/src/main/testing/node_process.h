#pragma once

// A real kovra-daemon process for tests: its own data folder and ports on
// loopback, its output captured to files that the test can wait on.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kovra::daemon::testing {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// True when port can be bound on every IPv4 interface right now (a UDP
// port when udp).
inline bool port_free(uint16_t port, bool udp = false) {
  int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The node's six ports: control, telemetry, TCP, TCP + 100 (WebSocket),
// UDP TCP + 3 (QUIC) and UDP TCP + 4 (WebRTC-direct), each free when
// chosen, so nodes of parallel tests never meet on a default port.
struct NodePorts {
  uint16_t control = 0;
  uint16_t telemetry = 0;
  uint16_t tcp = 0;
  uint16_t quic = 0;
  uint16_t webrtc = 0;

  static NodePorts pick() {
    static std::mt19937 rng(std::random_device{}());
    // Blocks start on a grid of 128, so blocks never overlap, below the
    // kernel's ephemeral range (32768 up on Linux): a port picked there
    // could be taken by any test's outgoing connection or port-0 bind
    // before the node binds it.
    std::uniform_int_distribution<int> slot(0, (32600 - 10000) / 128 - 1);
    // Blocks handed out earlier in this process may not be bound yet, so
    // the free check alone cannot keep two nodes of one test apart.
    static std::mutex mutex;
    static std::set<int> taken;
    std::lock_guard lock(mutex);
    for (int tries = 1;; ++tries) {
      NodePorts p;
      const int tcp = 10000 + 128 * slot(rng);
      if (taken.contains(tcp)) continue;
      p.tcp = static_cast<uint16_t>(tcp);
      p.control = static_cast<uint16_t>(p.tcp + 1);
      p.telemetry = static_cast<uint16_t>(p.tcp + 2);
      p.quic = static_cast<uint16_t>(p.tcp + 3);
      p.webrtc = static_cast<uint16_t>(p.tcp + 4);
      if (port_free(p.tcp) && port_free(p.tcp + 100) && port_free(p.control) && port_free(p.telemetry) &&
          port_free(p.quic, true) && port_free(p.webrtc, true) && leased(tcp)) {
        taken.insert(tcp);
        return p;
      }
      // Every block busy for now: the leases run out.
      if (tries % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Claims the block at `tcp` for 30 s against the other test processes
  // that run at once: one of them may find the block free too before
  // either node has bound it (a node of a parallel test once failed to
  // listen so). The lease is a file per block holding its end; false
  // while another process's lease runs. Where the files cannot be kept,
  // the free check alone decides.
  static bool leased(int tcp) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kovra-test-port-leases";
    std::filesystem::create_directories(dir, ec);
    const int fd = open((dir / std::to_string(tcp)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;
    flock(fd, LOCK_EX);
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const bool free = n <= 0 || std::strtoll(text, nullptr, 10) <= now;
    if (free) {
      const std::string until = std::to_string(now + 30'000);
      // Unwritten, the lease protects nothing and the free check stands.
      const bool written = ftruncate(fd, 0) == 0 && pwrite(fd, until.data(), until.size(), 0) > 0;
      (void)written;
    }
    close(fd);  // and with it the lock
    return free;
  }

  std::vector<std::string> args() const {
    return {"--tcp-port",          std::to_string(tcp),       "--control-port", std::to_string(control),
            "--telemetry-ws-port", std::to_string(telemetry), "--quic-port",    std::to_string(quic),
            "--webrtc-port",       std::to_string(webrtc)};
  }
};

class NodeProcess {
 public:
  // root holds the node's data folder (root/data/kovra) and its output.
  NodeProcess(std::filesystem::path root, std::map<std::string, std::string> env = {}) : root_(std::move(root)) {
    std::filesystem::create_directories(root_);
    env_ = std::move(env);
    env_.emplace("XDG_DATA_HOME", (root_ / "data").string());
    env_.emplace("HOME", (root_ / "home").string());
    env_.emplace("PATH", "/usr/bin:/bin");
    // Nothing a test starts may multicast beyond the machine.
    env_.emplace("KOVRA_MDNS", "off");
    if (const char* asan = getenv("ASAN_OPTIONS")) env_.emplace("ASAN_OPTIONS", asan);
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  ~NodeProcess() { kill_now(); }

  std::filesystem::path data_dir() const { return root_ / "data" / "kovra"; }
  // The running process, or -1.
  pid_t pid() const { return pid_; }
  std::map<std::string, std::string>& env() { return env_; }
  // Later starts run the node inside the named network namespace (through
  // `ip netns exec`, which becomes the node: pid() is still the node's).
  void set_netns(std::string netns) { netns_ = std::move(netns); }

  void start(std::vector<std::string> args) {
    kill_now();
    ++runs_;
    args.insert(args.begin(), KOVRA_DAEMON_BINARY);
    if (netns_) args.insert(args.begin(), {ip_binary(), "netns", "exec", *netns_});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env_) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, root_.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    pid_ = rc == 0 ? pid : -1;
    exit_status_.reset();
  }

  std::string out() const { return slurp(out_path()); }
  std::string err() const { return slurp(err_path()); }

  // Waits until pred holds for the standard output, or the process ends,
  // or the time runs out.
  bool wait_for(const std::function<bool(const std::string&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(out())) return true;
      if (!running()) return pred(out());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool wait_for_text(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for([&](const std::string& o) { return o.find(text) != std::string::npos; }, limit);
  }

  bool running() {
    if (pid_ < 0) return false;
    int ws = 0;
    pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r == 0) return true;
    exit_status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    pid_ = -1;
    return false;
  }

  // Waits for the process to end by itself; its exit status, or none when
  // it did not end in time (it is then killed).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (running()) {
      kill_now();
      return std::nullopt;
    }
    return exit_status_;
  }

  // SIGTERM, then the exit status (the node's shutdown path).
  std::optional<int> terminate(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return wait_exit(limit);
  }

  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int ws = 0;
      waitpid(pid_, &ws, 0);
      pid_ = -1;
    }
  }

 private:
  static std::string ip_binary() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (access(p, X_OK) == 0) return p;
    }
    return "/usr/sbin/ip";
  }
  std::string out_path() const { return (root_ / ("stdout." + std::to_string(runs_))).string(); }
  std::string err_path() const { return (root_ / ("stderr." + std::to_string(runs_))).string(); }

  std::filesystem::path root_;
  std::map<std::string, std::string> env_;
  std::optional<std::string> netns_;
  pid_t pid_ = -1;
  int runs_ = 0;
  std::optional<int> exit_status_;
};

}  // namespace kovra::daemon::testing
