#pragma once

// Callers' lists in the hostile soak: 32 connections that each send a 2 MiB
// body every second, in turns over the routes that take an array or an
// object from their caller, every list far past the node's element bounds
// (POST "/private-mesh/route" with some 300,000 short peer ids, say). The
// node should refuse each after its bound's worth of elements, decoding no
// more, so neither its memory nor its threads go to them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kovra::bench {

class ListFloods {
 public:
  explicit ListFloods(std::uint16_t control_port);
  ~ListFloods();

  // Starts the senders on `threads`; they run until `stop`.
  void start(const std::atomic<bool>& stop, std::vector<std::thread>& threads);
  // One line per kind of body: what it holds, its statuses and how long
  // the node took to answer it.
  std::string report() const;

 private:
  struct Kind;
  void send(const std::atomic<bool>& stop, std::size_t first_kind);

  std::uint16_t port_;
  std::vector<std::unique_ptr<Kind>> kinds_;
};

}  // namespace kovra::bench
