#pragma once

// What the remote-peer floods share: each abusive peer plays a host of its
// own on an address of 127.0.0.0/8, as an attacker with a few machines
// would, so that the node's bounds per address meet it and not the honest
// peers on 127.0.0.1.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "p2p/core/keys.h"
#include "p2p/core/multiaddr.h"
#include "p2p/swarm/swarm.h"

namespace kovra::bench {

inline p2p::Multiaddr node_tcp_address(std::uint16_t port) {
  return *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port));
}

// A swarm whose TCP dials leave from ip: it listens on an ephemeral port
// of ip, and dials go out from their listener's address. Its connections
// stay until the node or the flood closes them.
inline std::unique_ptr<p2p::Swarm> swarm_from(boost::asio::io_context& io, const std::string& ip,
                                              p2p::Ed25519Keypair key = p2p::Ed25519Keypair::generate()) {
  p2p::SwarmConfig config;
  config.idle_timeout = std::chrono::hours(1);
  auto swarm = std::make_unique<p2p::Swarm>(io.get_executor(), std::move(key), config);
  if (!swarm->listen(*p2p::Multiaddr::parse("/ip4/" + ip + "/tcp/0")).ok()) return nullptr;
  return swarm;
}

}  // namespace kovra::bench
