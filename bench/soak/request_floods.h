#pragma once

// Control-API clients of the hostile soak that attack the request reader
// rather than a route: chunk lines and trailers that never end, and waves
// of connections that each hold the first part of a body and then close
// together.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kovra::bench {

// `clients` connections at a time, each a chunked POST "/submit-draft"
// whose chunk line (or, with `in_trailer`, whose trailer after one good
// chunk) never ends: up to 256 MiB of it is sent, in 64 KiB pieces, until
// the node answers or closes; then, a tenth of a second later, the client
// opens a new one.
class EndlessChunkLines {
 public:
  EndlessChunkLines(std::uint16_t port, int clients, bool in_trailer)
      : port_(port), clients_(clients), in_trailer_(in_trailer) {}
  void run(const std::atomic<bool>& stop);
  std::string text() const;

  std::atomic<std::uint64_t> lines{0};
  std::atomic<std::uint64_t> refused_400{0};   // answered 400
  std::atomic<std::uint64_t> other_answer{0};  // anything else, or none
  // Bytes of one line sent before its answer arrived: the most, and in all.
  std::atomic<std::uint64_t> most_sent{0};
  std::atomic<std::uint64_t> sent{0};

 private:
  void one_client(const std::atomic<bool>& stop);

  std::uint16_t port_;
  int clients_;
  bool in_trailer_;
};

// Waves of `connections` connections, each sending a POST "/submit-draft"
// head with a Content-Length of `body_bytes` and all of that body but its
// last byte, held for `hold_seconds` and then closed together; a pause of
// `quiet_seconds` follows each wave. The node's resident memory, read with
// `rss_kib`, is noted before each wave, while it is held and `quiet_seconds`
// after it closed.
class HeldBodyWaves {
 public:
  HeldBodyWaves(std::uint16_t port, int connections, std::size_t body_bytes, int hold_seconds, int quiet_seconds,
                std::function<std::uint64_t()> rss_kib)
      : port_(port),
        connections_(connections),
        body_bytes_(body_bytes),
        hold_seconds_(hold_seconds),
        quiet_seconds_(quiet_seconds),
        rss_kib_(std::move(rss_kib)) {}
  void run(const std::atomic<bool>& stop);
  std::string text() const;

  struct Wave {
    int held;  // connections open with their body sent when the wave closed
    std::uint64_t rss_before_kib, rss_held_kib, rss_after_kib;
  };

 private:
  std::uint16_t port_;
  int connections_;
  std::size_t body_bytes_;
  int hold_seconds_;
  int quiet_seconds_;
  std::function<std::uint64_t()> rss_kib_;
  mutable std::mutex mu_;
  std::vector<Wave> waves_;
};

}  // namespace kovra::bench
