#pragma once

// The signed routes' nonce table under a flood of self-made keys: each
// request a new Ed25519 key, POST "/signed/deregister-node", from several
// threads; with honest newcomers and replays beside it.
#include <atomic>
#include <cstdint>
#include <string>

namespace kovra::bench {

class NonceFlood {
 public:
  NonceFlood(std::uint16_t control_port, int threads) : port_(control_port), threads_(threads) {}

  // Floods until stop. Each flood thread stamps its envelopes in turn with
  // the clock, 4 s ahead of it and at the epoch's start. Beside them, twice
  // a second a new key stamped with the clock (an honest newcomer), and
  // every 5 s an envelope admitted during the flood sent again.
  void run(const std::atomic<bool>& stop);

  // One line: requests, admitted and refused by kind, the rate.
  std::string report() const;

  std::atomic<std::uint64_t> sent{0}, admitted{0}, refused{0}, failed{0};
  std::atomic<std::uint64_t> honest_sent{0}, honest_admitted{0};
  std::atomic<std::uint64_t> replays_sent{0}, replays_admitted{0};

 private:
  std::uint16_t port_;
  int threads_;
  double seconds_ = 0;
};

}  // namespace kovra::bench
