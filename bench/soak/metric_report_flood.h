#pragma once

// A flood of signed metric reports for the hostile soak: 32 senders, each
// with a key of its own, post "/signed/metrics-report" as fast as the node
// answers, on keep-alive connections. Every answer is counted, and the
// node's disk writes are sampled every 10 s, so the report shows whether
// the bytes written per report, and so the write rate, stay level while
// the store sits at its bounds.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kovra::bench {

class MetricReportFlood {
 public:
  // `disk_write_bytes` reads the node's bytes written to storage so far.
  MetricReportFlood(uint16_t control_port, std::function<uint64_t()> disk_write_bytes, int senders = 32);

  // Sends until `stop`, then joins its senders.
  void run(const std::atomic<bool>& stop);

  // One line: answers by kind, reports per second, and the disk writes of
  // each 10 s window in MiB and in bytes per accepted report.
  std::string summary() const;

  uint64_t accepted() const { return accepted_; }

 private:
  void send(const std::atomic<bool>& stop);

  struct Window {
    double seconds;
    uint64_t reports;
    uint64_t disk_bytes;
  };

  uint16_t port_;
  std::function<uint64_t()> disk_write_bytes_;
  int senders_;
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> refused_{0};   // answered, but not accepted
  std::atomic<uint64_t> failed_{0};    // no answer
  mutable std::mutex mu_;
  std::vector<Window> windows_;
  double total_seconds_ = 0;
};

}  // namespace kovra::bench
