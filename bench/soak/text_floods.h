#pragma once

// The hostile soak's flood of long caller texts into the stores that keep
// them: 2 MB request ids on the work broadcast routes (plain and signed)
// and 15 MB ones on "/ws/generate", private-mesh registrations under new
// keys and new members (each of the longest member text the node takes, and
// 2 MB ones), the group listing read back meanwhile, and admin key floods
// (keys of the longest accepted length, and 2 MB ones). Each client counts
// the node's answers; the listing's largest size and slowest time show that
// the private-mesh store levels off.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::bench {

// What the node must be started with (KOVRA_ADMIN_KEY) for the admin flood.
inline constexpr const char* kTextFloodAdminKey = "hostile-soak-admin-key";

class TextFloods {
 public:
  explicit TextFloods(uint16_t control_port) : port_(control_port) {}

  // Starts every client on threads of its own, appended to `threads`; they
  // run until `stop`.
  void start(const std::atomic<bool>& stop, std::vector<std::thread>& threads);

  // One line per client: its answers by status, and the listing figures.
  std::string report() const;

  // The largest GET "/private-mesh/groups" answer seen, and the slowest.
  std::atomic<uint64_t> listing_max_bytes{0};
  std::atomic<uint64_t> listing_max_ms{0};

 private:
  void count(const std::string& client, const std::string& outcome);

  uint16_t port_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, uint64_t>> outcomes_;
};

}  // namespace kovra::bench
