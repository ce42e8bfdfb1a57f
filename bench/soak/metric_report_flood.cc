/*
 * Floods the node with signed metrics reports and measures how much it writes to disk meanwhile.
 * Sender threads post back to back and bump shared counters, while the thread in run() samples the
 * accepted count and the disk reading and stores their differences as windows. The mutex guards
 * the windows and total time, so summary() can be called during a run.
 */
#include "metric_report_flood.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "node/testing/independent_signer.h"
#include "soak_clients.h"

namespace kovra::bench {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t wall_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The payload's canonical text: members in declaration order.
std::string report_payload(const std::string& key, uint64_t seq, uint64_t timestamp_ms) {
  // Sequence 130 gives queue_depth 2 and uptime_seconds 130, so successive reports from one sender
  // differ in content.
  return R"({"node_pubkey":")" + key + R"(","role":"kovra","queue_depth":)" + std::to_string(seq % 64) +
         R"(,"node_latency_ms":12,"uptime_seconds":)" + std::to_string(seq) + R"(,"timestamp_ms":)" +
         std::to_string(timestamp_ms) + "}";
}

constexpr std::string_view kAccepted = R"({"detail":"metrics report accepted","ok":true})";

}  // namespace

MetricReportFlood::MetricReportFlood(uint16_t control_port, std::function<uint64_t()> disk_write_bytes, int senders)
    : port_(control_port), disk_write_bytes_(std::move(disk_write_bytes)), senders_(senders) {}

void MetricReportFlood::send(const std::atomic<bool>& stop) {
  // Each sender signs with its own random key, so its nonces can start at 1 without coordinating
  // with the other threads.
  const testing::IndependentSigner key = testing::IndependentSigner::random();
  const std::string hex = key.public_hex();
  HttpClient client(port_);
  std::string reply;
  for (uint64_t nonce = 1; !stop; ++nonce) {
    const uint64_t now = wall_ms();
    const int status = client.call(bhttp::verb::post, "/signed/metrics-report",
                                   key.signed_request(report_payload(hex, nonce, now), nonce, now), &reply);
    if (status == 0) {
      // Status 0 is what the summary prints as unanswered; a 200 whose body is not exactly
      // kAccepted counts as refused.
      ++failed_;
    } else if (status == 200 && reply == kAccepted) {
      ++accepted_;
    } else {
      ++refused_;
    }
  }
}

void MetricReportFlood::run(const std::atomic<bool>& stop) {
  std::vector<std::thread> threads;
  for (int i = 0; i < senders_; ++i) threads.emplace_back([this, &stop] { send(stop); });
  const auto t0 = Clock::now();
  auto window_start = t0;
  uint64_t reports0 = accepted_, disk0 = disk_write_bytes_();
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto now = Clock::now();
    // Checking every 200 ms keeps shutdown prompt; a stop seen here closes a window shorter than
    // ten seconds.
    if (now - window_start < std::chrono::seconds(10) && !stop) continue;
    const uint64_t reports = accepted_, disk = disk_write_bytes_();
    std::lock_guard<std::mutex> g(mu_);
    windows_.push_back({std::chrono::duration<double>(now - window_start).count(), reports - reports0, disk - disk0});
    // The next window starts from the same samples that closed this one, so no report or byte is
    // lost or counted twice between them.
    window_start = now;
    reports0 = reports;
    disk0 = disk;
  }
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> g(mu_);
  // Taken after the joins, so the rate also covers the senders' last calls; until then it stays
  // unset by run().
  total_seconds_ = std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string MetricReportFlood::summary() const {
  std::lock_guard<std::mutex> g(mu_);
  char head[256];
  std::snprintf(head, sizeof head,
                "metric report flood (%d signed senders): %llu accepted, %llu refused, %llu unanswered, %.0f/s; "
                "node disk writes per 10 s (MiB, bytes/report):",
                senders_, static_cast<unsigned long long>(accepted_.load()),
                static_cast<unsigned long long>(refused_.load()), static_cast<unsigned long long>(failed_.load()),
                total_seconds_ > 0 ? static_cast<double>(accepted_) / total_seconds_ : 0.0);
  std::string out = head;
  for (const Window& w : windows_) {
    char part[64];
    // A window of 20971520 bytes and 10000 reports prints as 20.0 (2097); one without reports
    // prints 0 per report instead of dividing by zero.
    std::snprintf(part, sizeof part, " %.1f (%.0f)", static_cast<double>(w.disk_bytes) / 1048576.0,
                  w.reports > 0 ? static_cast<double>(w.disk_bytes) / static_cast<double>(w.reports) : 0.0);
    out += part;
  }
  return out;
}

}  // namespace kovra::bench
