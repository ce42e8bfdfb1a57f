#pragma once

// Relay reservations of the remote-peer soak, against a node in relay
// mode: a crowd of self-made peer ids on several addresses of 127.0.0.0/8,
// each on a connection of its own, asks for a reservation and holds what
// it gets; a refused one tries again under a new peer id a few seconds
// later. Meanwhile an honest newcomer on an address of its own asks for
// one every so often, under a new peer id each time, and lets it go
// before the next try: the share each address may hold must leave it room.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kovra::bench {

class RelayReservationFlood {
 public:
  RelayReservationFlood(std::uint16_t node_tcp_port, std::vector<std::string> crowd_addresses, int ids_per_address,
                        std::string newcomer_address)
      : port_(node_tcp_port),
        crowd_(std::move(crowd_addresses)),
        ids_per_address_(ids_per_address),
        newcomer_(std::move(newcomer_address)) {}
  void run(const std::atomic<bool>& stop);
  std::string report() const;

  std::atomic<std::uint64_t> asked{0};     // reservations the crowd asked for
  std::atomic<std::uint64_t> granted{0};   // of them, granted
  std::atomic<std::uint64_t> refused{0};   // answered with a refusal
  std::atomic<std::uint64_t> no_answer{0}; // dial or stream failed
  std::atomic<std::int64_t> held{0};       // crowd reservations held now
  std::atomic<std::int64_t> held_peak{0};
  std::atomic<std::uint64_t> newcomer_asked{0};
  std::atomic<std::uint64_t> newcomer_granted{0};

 private:
  std::uint16_t port_;
  std::vector<std::string> crowd_;
  int ids_per_address_;
  std::string newcomer_;
};

}  // namespace kovra::bench
