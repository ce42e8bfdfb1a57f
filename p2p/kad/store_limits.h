#pragma once

#include <cstddef>

namespace kovra::p2p::kad {

// How much the in-memory store keeps. The first four are what peers may
// expect of any node; the rest bound what other peers can make us hold
// through provider announcements, far above what honest providers need.
struct StoreLimits {
  std::size_t max_records = 1024;
  std::size_t max_value_bytes = 65 * 1024;
  std::size_t max_providers_per_key = 20;
  std::size_t max_provided_keys = 1024;
  // The key of a record or provider record another peer sends; keys of
  // real use are content ids and short texts.
  std::size_t max_key_bytes = 1024;

  // Provider records of other peers, in all: a node running this stack
  // provides at most max_provided_keys keys, so one provider never needs
  // more than that, and a DHT server keeps those of many providers.
  std::size_t max_remote_provider_records = 16 * 1024;
  std::size_t max_remote_provider_bytes = 16 * 1024 * 1024;
  // Of one providing peer.
  std::size_t max_records_per_provider = 1024;
  std::size_t max_bytes_per_provider = 1024 * 1024;
  // Of one provider record: the addresses kept (in the order given;
  // longer addresses are left out).
  std::size_t max_addresses_per_provider = 8;
  std::size_t max_provider_address_bytes = 128;
};

}  // namespace kovra::p2p::kad
