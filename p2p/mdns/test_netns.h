#pragma once

// Two network namespaces joined by a veth pair, made by a test so that
// multicast never leaves them: side 0 is 10.77.0.1, side 1 is 10.77.0.2.
// Needs root and iproute2; ok() is false (with the reason) otherwise.
// Removed again on destruction.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "p2p/testing/netns_lab.h"

namespace kovra::p2p::mdns::testing {

class NetnsPair {
 public:
  NetnsPair() {
    const std::string id = std::to_string(getpid());
    names_[0] = "kovra-mdns-" + id + "-a";
    names_[1] = "kovra-mdns-" + id + "-b";
    devices_[0] = "kmd" + id + "a";
    devices_[1] = "kmd" + id + "b";
    const std::string& va = devices_[0];
    const std::string& vb = devices_[1];
    const std::string steps[] = {
        "ip netns add " + names_[0],
        "ip netns add " + names_[1],
        "ip link add " + va + " netns " + names_[0] + " type veth peer name " + vb + " netns " + names_[1],
        "ip -n " + names_[0] + " addr add 10.77.0.1/24 dev " + va,
        "ip -n " + names_[1] + " addr add 10.77.0.2/24 dev " + vb,
        "ip -n " + names_[0] + " link set " + va + " up",
        "ip -n " + names_[1] + " link set " + vb + " up",
        "ip -n " + names_[0] + " link set lo up",
        "ip -n " + names_[1] + " link set lo up",
        "ip -n " + names_[0] + " route add 224.0.0.0/4 dev " + va,
        "ip -n " + names_[1] + " route add 224.0.0.0/4 dev " + vb,
    };
    for (const auto& s : steps) {
      if (std::system((s + " >/dev/null 2>&1").c_str()) != 0) {
        error_ = "`" + s + "` failed";
        return;
      }
    }
    ok_ = true;
  }
  ~NetnsPair() {
    for (const auto& n : names_) {
      if (std::system(("ip netns del " + n + " >/dev/null 2>&1").c_str()) != 0) {
        // Nothing to undo when it was never made.
      }
    }
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name(int side) const { return names_[side]; }
  // The veth end inside namespace `side`.
  const std::string& device(int side) const { return devices_[side]; }

  // Runs f with the calling thread inside namespace `side`; sockets made
  // there stay in it after the thread returns to its own namespace.
  template <typename F>
  auto in(int side, F f) {
    return p2p::testing::in_netns(names_[side], std::move(f));
  }

 private:
  std::string names_[2];
  std::string devices_[2];
  bool ok_ = false;
  std::string error_;
};

}  // namespace kovra::p2p::mdns::testing
