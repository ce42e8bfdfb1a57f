#pragma once

// The reputation store at its cap, from outside: clients that make the
// node record an outcome under a new 128-byte key on every request (a
// blank work id with a fresh scout id to POST "/submit-draft"), so that
// the store fills to its 65,536 records and then turns over, while the
// node keeps writing node_reputation.json behind the updates.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kovra::bench {

class ReputationFlood {
 public:
  ReputationFlood(std::uint16_t control_port, std::filesystem::path file, int clients)
      : port_(control_port), file_(std::move(file)), clients_(clients) {}

  // Runs the clients and a watcher of the file until stop; blocks.
  void run(const std::atomic<bool>& stop);

  // One line: updates sent and refused, how often the file was replaced
  // and the longest gap between two replacements, its size at the end.
  std::string summary() const;

  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> failed{0};  // no answer, or not 200
  std::atomic<std::uint64_t> rewrites{0};
  std::atomic<std::uint64_t> longest_gap_ms{0};
  std::atomic<std::uint64_t> file_bytes{0};

 private:
  void watch(const std::atomic<bool>& stop);

  std::uint16_t port_;
  std::filesystem::path file_;
  int clients_;
  double seconds_ = 0;
};

}  // namespace kovra::bench
