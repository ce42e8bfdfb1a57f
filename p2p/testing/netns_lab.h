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
// A host can also sit behind a router of its own (add_host_behind_nat):
// the router has a global lab address on the switch and a private subnet
// (10.77.k.0/24) with the host at 10.77.k.2; the host's only route leads to
// the lab subnet through the router, and the router translates with
// nftables. Routers get no default route either.
//
// Needs root and iproute2 (and nft for NAT hosts); ok() is false with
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
      if (!add_namespace(ns) || !plug_into_switch(ns, "p" + std::to_string(i), address(i))) return;
      hosts_.push_back({ns, address(i), address(i), "", ""});
      routed_.push_back({ns, {lab_route()}});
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
  const std::string& name(std::size_t i) const { return hosts_.at(i).ns; }
  // The IPv4 address of host i made by the constructor, e.g. "11.77.0.10".
  static std::string address(std::size_t i) { return kSubnetPrefix + std::to_string(kFirstHost + i); }
  // The address of host i's own interface: address(i), or 10.77.k.2 for a
  // host behind a NAT.
  const std::string& host_address(std::size_t i) const { return hosts_.at(i).address; }
  // The address others in the lab reach host i on: address(i), or the
  // global address of its router for a host behind a NAT.
  const std::string& public_address(std::size_t i) const { return hosts_.at(i).public_address; }

  // How a router translates for the host behind it.
  enum class Nat {
    // Every port of the router's global address leads to the host, and the
    // host's connections leave from that address.
    kOneToOne,
    // Only the listed ports (TCP and UDP) lead to the host; its outbound
    // connections are masqueraded as below.
    kForwardPorts,
    // Outbound connections leave from the router's address, keeping their
    // source port where they can (so the mapping does not depend on the
    // destination); inbound traffic passes only as a reply to one of them,
    // to the very address and port it went to (conntrack). Anything else
    // arriving at the router is dropped without an answer, as home routers do.
    kNoForwarding,
  };
  static constexpr const char* kPrivatePrefix = "10.77.";
  static constexpr int kFirstRouter = 100;

  // Adds a host behind a router of its own (the k-th such host: router at
  // 11.77.0.(100+k), host at 10.77.k.2) and returns its index for name(),
  // run_in(), in(), exec_argv(), host_address() and public_address().
  // forwarded_ports are used by kForwardPorts only. Check ok() afterwards:
  // it turns false, with the reason, where the router cannot be made (no
  // nft, no NAT in the kernel).
  std::size_t add_host_behind_nat(Nat kind, std::vector<int> forwarded_ports = {}) {
    const std::size_t index = hosts_.size();
    const std::size_t k = routers_++;
    const std::string router = tag_ + "-r" + std::to_string(k);
    const std::string host = tag_ + "-n" + std::to_string(k);
    const std::string subnet = kPrivatePrefix + std::to_string(k) + ".";
    const std::string inside = subnet + "1";
    const std::string outside = kSubnetPrefix + std::to_string(kFirstRouter + k);
    const std::string private_net = subnet + "0/24";
    hosts_.push_back({host, subnet + "2", outside, router, private_net});
    if (!ok_) return index;
    ok_ = false;
    if (!quiet("command -v nft")) {
      error_ = "nft is not installed (scripts/setup.sh installs nftables)";
      return index;
    }
    const bool made = add_namespace(router) && plug_into_switch(router, "r" + std::to_string(k), outside) &&
                      add_namespace(host) &&
                      run("ip link add eth1 netns " + router + " type veth peer name eth0 netns " + host) &&
                      run("ip -n " + router + " addr add " + inside + "/24 dev eth1") &&
                      run("ip -n " + router + " link set eth1 up") &&
                      run("ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1") &&
                      run("ip -n " + host + " addr add " + subnet + "2/24 dev eth0") &&
                      run("ip -n " + host + " link set eth0 up") && run("ip -n " + host + " link set lo up") &&
                      run("ip -n " + host + " route add " + lab_net() + " via " + inside);
    if (!made) return index;
    routed_.push_back({router, {lab_route(), private_net + " dev eth1"}});
    routed_.push_back({host, {private_net + " dev eth0", lab_net() + " via " + inside + " dev eth0"}});
    if (!set_nat(index, kind, std::move(forwarded_ports)) || !check_isolated()) return index;
    ok_ = true;
    return index;
  }

  // Makes the router of host i (one of add_host_behind_nat) translate as
  // kind from now on; connections it already tracks keep their mapping,
  // as on a real router whose rules change. False, with error(), when the
  // rules do not load.
  bool set_nat(std::size_t i, Nat kind, std::vector<int> forwarded_ports = {}) {
    const Host& h = hosts_.at(i);
    if (h.router.empty()) {
      error_ = "host " + std::to_string(i) + " is not behind a NAT";
      return false;
    }
    return load_rules(h.router, nat_rules(kind, forwarded_ports, h.public_address, h.address, h.private_net));
  }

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
  // machine's kernel has no tc classifiers; policy routing needs nothing
  // beyond iproute2.)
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
  struct Host {
    std::string ns;
    std::string address;
    std::string public_address;
    // For a host behind a NAT: its router's namespace and private subnet.
    std::string router;
    std::string private_net;
  };
  // A namespace and the only routes it may have besides local ones.
  struct Routed {
    std::string ns;
    std::vector<std::string> allowed;
  };

  static std::string lab_net() { return std::string(kSubnetPrefix) + "0/" + std::to_string(kPrefixLength); }
  static std::string lab_route() { return lab_net() + " dev eth0"; }

  bool add_namespace(const std::string& ns) {
    if (!run("ip netns add " + ns)) return false;
    made_.push_back(ns);
    // IPv6 would add link-local addresses and duplicate detection delays
    // that the tests have no use for.
    return run("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1") &&
           run("ip -n " + ns + " link set lo up");
  }

  // Gives namespace ns an "eth0" on the switch (bridge port `port`) with
  // the lab address addr.
  bool plug_into_switch(const std::string& ns, const std::string& port, const std::string& addr) {
    return run("ip link add eth0 netns " + ns + " type veth peer name " + port + " netns " + switch_) &&
           run("ip -n " + switch_ + " link set " + port + " master br0") &&
           run("ip -n " + switch_ + " link set " + port + " up") &&
           run("ip -n " + ns + " addr add " + addr + "/" + std::to_string(kPrefixLength) + " dev eth0") &&
           run("ip -n " + ns + " link set eth0 up");
  }

  // The router's ruleset: eth0 faces the lab, eth1 the private subnet.
  static std::string nat_rules(Nat kind, const std::vector<int>& ports, const std::string& outside,
                               const std::string& host, const std::string& private_net) {
    std::string inbound;
    if (kind == Nat::kOneToOne) {
      inbound = "iifname \"eth0\" ip daddr " + outside + " dnat to " + host + ";";
    } else if (kind == Nat::kForwardPorts && !ports.empty()) {
      std::string list;
      for (int p : ports) list += (list.empty() ? "" : ", ") + std::to_string(p);
      inbound = "iifname \"eth0\" ip daddr " + outside + " meta l4proto { tcp, udp } th dport { " + list +
                " } dnat to " + host + ";";
    }
    // Replaces whatever the router had.
    return "flush ruleset\n"
           "table ip lab {\n"
           "  chain nat_pre { type nat hook prerouting priority dstnat; " + inbound + " }\n"
           "  chain nat_post { type nat hook postrouting priority srcnat; oifname \"eth0\" ip saddr " + private_net +
           " snat to " + outside + "; }\n"
           "  chain filter_fwd { type filter hook forward priority filter; policy drop;"
           " iifname \"eth1\" oifname \"eth0\" accept; ct state established,related accept;"
           " iifname \"eth0\" oifname \"eth1\" ct status dnat accept; }\n"
           "  chain filter_in { type filter hook input priority filter; policy accept;"
           " iifname \"eth0\" ct state established,related accept; iifname \"eth0\" drop; }\n"
           "}\n";
  }

  bool load_rules(const std::string& ns, const std::string& rules) {
    char path[] = "/tmp/kovra-lab-nft-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
      error_ = "cannot write a temporary nft ruleset";
      return false;
    }
    const bool written = write(fd, rules.data(), rules.size()) == static_cast<ssize_t>(rules.size());
    close(fd);
    const std::string why = written ? output_of("ip netns exec " + ns + " nft -f " + path + " 2>&1") : "write failed";
    const bool loaded = written && quiet("ip netns exec " + ns + " nft list table ip lab");
    unlink(path);
    if (!loaded) error_ = "cannot load NAT rules with nft (does the kernel have nftables NAT?): " + why;
    return loaded;
  }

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

  // Every namespace may route only to the lab subnet and, for routers and
  // the hosts behind them, to their private subnet; none reaches an address
  // of this machine's own interfaces or the outside.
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
          if (ip.rfind(kSubnetPrefix, 0) == 0 || ip.rfind(kPrivatePrefix, 0) == 0) {
            error_ = "this machine already uses a lab subnet (" + ip + ")";
            return false;
          }
        }
        prev = w;
      }
    }
    for (const Routed& r : routed_) {
      std::istringstream routes(output_of("ip -n " + r.ns + " -4 route show table all"));
      for (std::string line; std::getline(routes, line);) {
        if (line.empty()) continue;
        bool allowed = line.find("dev lo") != std::string::npos ||
                       (line.rfind("local ", 0) == 0 || line.rfind("broadcast ", 0) == 0);
        for (const std::string& a : r.allowed) allowed = allowed || line.rfind(a, 0) == 0;
        if (!allowed) {
          error_ = "namespace " + r.ns + " has an unexpected route: " + line;
          return false;
        }
      }
      for (const std::string& ip : outside) {
        if (quiet("ip -n " + r.ns + " route get " + ip)) {
          error_ = "namespace " + r.ns + " can route to " + ip;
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
  std::vector<Host> hosts_;
  std::vector<Routed> routed_;
  std::size_t routers_ = 0;
  bool ok_ = false;
  std::string error_;
};

}  // namespace kovra::p2p::testing
