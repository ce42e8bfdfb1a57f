#pragma once

// RPCs of gossip messages whose signatures are random bytes, each message
// with its own sequence number, so that no two are alike and none is
// refused by the digest of an earlier failed check.
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "p2p/core/keys.h"
#include "p2p/gossipsub/message.h"

namespace kovra::bench {

inline std::function<p2p::gossipsub::pb::RPC()> forged_rpcs(std::string topic, std::uint64_t seed,
                                                            int messages_per_rpc = 64) {
  using namespace kovra::p2p;
  auto rng = std::make_shared<std::mt19937_64>(seed);
  auto seqno = std::make_shared<std::uint64_t>(0);
  const PeerId claimed = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  return [=] {
    gossipsub::pb::RPC rpc;
    for (int i = 0; i < messages_per_rpc; ++i) {
      auto m = gossipsub::unsigned_message(claimed, topic, as_bytes(std::string("forged")), ++*seqno);
      std::string sig(64, '\0');
      for (auto& c : sig) c = static_cast<char>((*rng)());
      m.set_signature(sig);
      *rpc.add_publish() = std::move(m);
    }
    return rpc;
  };
}

}  // namespace kovra::bench
