#pragma once

// A tiny private internet for tests, made of network namespaces: every
// host is a namespace of its own with one interface ("eth0") plugged into
// a bridge that lives in a further "switch" namespace. Hosts get global
// addresses (11.77.0.10, 11.77.0.11, ...) so that code acting only on
// global addresses (NAT detection, hole punching) acts on them; those
// addresses exist only inside the lab. No namespace gets a default route,
// and construction checks that no host can route to this machine's own
// interfaces or to the outside, so nothing a test does leaves the lab.
//
// Needs root and iproute2; ok() is false with
// the reason otherwise, and the test should GTEST_SKIP with error().
// Everything is removed again on destruction; destroy processes running
// inside first (declare the lab before them). Labs left by a killed test
// process are removed by the next lab made.
//
// Header-only and free of project dependencies so that any test (p2p or
// interop) can include it.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

namespace kovra::p2p::testing {

// Runs f with the calling thread inside the named namespace (one of
// `ip netns`), and returns the thread to its own namespace afterwards,
// also when f throws. Sockets made by f stay in that namespace.
template <typename F>
auto in_netns(const std::string& netns, F f) {
  const int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int there = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (here < 0 || there < 0 || setns(there, CLONE_NEWNET) != 0) std::abort();
  struct Back {
    int here, there;
    ~Back() {
      if (setns(here, CLONE_NEWNET) != 0) std::abort();
      close(here);
      close(there);
    }
  } back{here, there};
  return f();
}

class NetnsLab {
 public:
  // The lab's subnet: global per our classification, and not one of the
  // documentation ranges, which count as non-global.
  static constexpr const char* kSubnetPrefix = "11.77.0.";
  static constexpr int kPrefixLength = 24;
  static constexpr int kFirstHost = 10;

  explicit NetnsLab(std::size_t hosts) {
    remove_stale_labs();
    static std::atomic<int> serial{0};
    tag_ = "kovra-lab-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    switch_ = tag_ + "-sw";
    if (!run("ip netns add " + switch_)) return;
    made_.push_back(switch_);
    if (!run("ip -n " + switch_ + " link add br0 type bridge") || !run("ip -n " + switch_ + " link set br0 up") ||
        !run("ip -n " + switch_ + " link set lo up")) {
      return;
    }
    for (std::size_t i = 0; i < hosts; ++i) {
      const std::string ns = tag_ + "-h" + std::to_string(i);
      const std::string port = "p" + std::to_string(i);
      const std::string addr = address(i);
      if (!run("ip netns add " + ns)) return;
      made_.push_back(ns);
      hosts_.push_back(ns);
      const bool ok = run("ip link add eth0 netns " + ns + " type veth peer name " + port + " netns " + switch_) &&
                      run("ip -n " + switch_ + " link set " + port + " master br0") &&
                      run("ip -n " + switch_ + " link set " + port + " up") &&
                      // IPv6 would add link-local addresses and duplicate
                      // detection delays that the tests have no use for.
                      run("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1") &&
                      run("ip -n " + ns + " addr add " + addr + "/" + std::to_string(kPrefixLength) + " dev eth0") &&
                      run("ip -n " + ns + " link set eth0 up") && run("ip -n " + ns + " link set lo up");
      if (!ok) return;
    }
    if (!check_isolated()) return;
    ok_ = true;
  }

  ~NetnsLab() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) quiet("ip netns del " + *it);
  }
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::size_t size() const { return hosts_.size(); }

  // The namespace of host i (for `ip netns exec`).
  const std::string& name(std::size_t i) const { return hosts_.at(i); }
  // The IPv4 address of host i, e.g. "11.77.0.10".
  static std::string address(std::size_t i) { return kSubnetPrefix + std::to_string(kFirstHost + i); }

  // argv run inside host i: {"ip", "netns", "exec", <ns>, argv...}.
  std::vector<std::string> exec_argv(std::size_t i, std::vector<std::string> argv) const {
    std::vector<std::string> out = {"ip", "netns", "exec", name(i)};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  // Runs a shell command inside host i; true when it exits with 0.
  bool run_in(std::size_t i, const std::string& command) const {
    return quiet("ip netns exec " + name(i) + " sh -c '" + command + "'");
  }

  // Runs f with the calling thread inside host i; sockets made there stay
  // in it after the thread returns to its own namespace.
  template <typename F>
  auto in(std::size_t i, F f) const {
    return in_netns(name(i), std::move(f));
  }

  // Host i stops being reachable, as behind a NAT or a stateful firewall:
  // its replies from TCP and UDP ports below kFirstDialPort (the SYN+ACK of
  // an inbound TCP handshake, any answer to a QUIC client) are blackholed
  // by policy rules, while connections it opens itself go out from ports
  // at or above kFirstDialPort and work. Listeners in a blocked host must
  // therefore bind fixed ports below kFirstDialPort (not port 0); a UDP
  // socket that listens there cannot dial out either (QUIC dials leave
  // from the listener's port), so a blocked node dials over TCP. (This
  // machine's kernel has no tc classifiers, and nft/iptables are not
  // installed; policy routing needs neither.)
  static constexpr int kFirstDialPort = 40000;
  bool block_inbound(std::size_t i) {
    const std::string ns = "ip netns exec " + name(i) + " ";
    return run(ns + "sysctl -qw net.ipv4.ip_local_port_range=\"" + std::to_string(kFirstDialPort) + " 60999\"") &&
           run(ns + "ip rule add " + blocked_ports("tcp")) && run(ns + "ip rule add " + blocked_ports("udp"));
  }
  // Undoes block_inbound.
  bool unblock_inbound(std::size_t i) {
    const std::string ns = "ip netns exec " + name(i) + " ";
    return run(ns + "ip rule del " + blocked_ports("tcp")) && run(ns + "ip rule del " + blocked_ports("udp"));
  }

 private:
  static std::string blocked_ports(const std::string& proto) {
    return "ipproto " + proto + " sport 1-" + std::to_string(kFirstDialPort - 1) + " blackhole";
  }
  static bool quiet(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  bool run(const std::string& command) {
    if (quiet(command)) return true;
    if (error_.empty()) error_ = "`" + command + "` failed";
    return false;
  }
  static std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      pclose(p);
    }
    return out;
  }

  // Every host may route only to the lab subnet, and only over eth0; none
  // reaches an address of this machine's own interfaces or the outside.
  bool check_isolated() {
    std::vector<std::string> outside = {"1.1.1.1", "8.8.8.8"};
    std::istringstream own(output_of("ip -o -4 addr show"));
    for (std::string line; std::getline(own, line);) {
      std::istringstream words(line);
      std::string w, prev;
      while (words >> w) {
        if (prev == "inet") {
          const std::string ip = w.substr(0, w.find('/'));
          if (ip.rfind("127.", 0) != 0) outside.push_back(ip);
          if (ip.rfind(kSubnetPrefix, 0) == 0) {
            error_ = "this machine already uses the lab subnet (" + ip + ")";
            return false;
          }
        }
        prev = w;
      }
    }
    for (const std::string& ns : hosts_) {
      std::istringstream routes(output_of("ip -n " + ns + " -4 route show table all"));
      for (std::string line; std::getline(routes, line);) {
        if (line.empty()) continue;
        const bool lab = line.rfind(std::string(kSubnetPrefix) + "0/", 0) == 0 && line.find("dev eth0") != std::string::npos;
        const bool local = line.find("dev lo") != std::string::npos ||
                           (line.rfind("local ", 0) == 0 || line.rfind("broadcast ", 0) == 0);
        if (!lab && !local) {
          error_ = "namespace " + ns + " has an unexpected route: " + line;
          return false;
        }
      }
      for (const std::string& ip : outside) {
        if (quiet("ip -n " + ns + " route get " + ip)) {
          error_ = "namespace " + ns + " can route to " + ip;
          return false;
        }
      }
    }
    return true;
  }

  // Namespaces of labs whose process is gone (killed before its
  // destructor ran).
  static void remove_stale_labs() {
    DIR* d = opendir("/var/run/netns");
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      const std::string prefix = "kovra-lab-";
      if (n.rfind(prefix, 0) != 0) continue;
      const pid_t pid = static_cast<pid_t>(std::atol(n.c_str() + prefix.size()));
      if (pid > 0 && kill(pid, 0) != 0) stale.push_back(n);
    }
    closedir(d);
    for (const std::string& n : stale) quiet("ip netns del " + n);
  }

  std::string tag_;
  std::string switch_;
  std::vector<std::string> made_;
  std::vector<std::string> hosts_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace kovra::p2p::testing
