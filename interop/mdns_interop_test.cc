// Our mDNS member against js-libp2p's (mdns_peer.mjs), each in a network
// namespace of its own joined by a veth pair the test makes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "js_peer.h"
#include "p2p/core/keys.h"
#include "p2p/mdns/mdns.h"
#include "p2p/mdns/test_netns.h"

namespace kovra::interop {
namespace {

using namespace kovra::p2p;
using namespace std::chrono_literals;

TEST(MdnsInterop, OurNodeAndJsFindEachOther) {
  mdns::testing::NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << net.error();
  asio::io_context io;
  JsPeer js(io, {"ip", "netns", "exec", net.name(1), "node", "--no-warnings", "mdns_peer.mjs"});
  if (!js.started()) GTEST_SKIP() << "interop/node_modules missing (run npm ci in interop/)";

  Signal waker(io.get_executor());
  const PeerId ours = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  const Multiaddr our_addr = *Multiaddr::parse("/ip4/10.77.0.1/tcp/4001");
  auto made = net.in(0, [&] {
    return mdns::Mdns::create(io.get_executor(), waker, ours, [&] { return std::vector<Multiaddr>{our_addr}; },
                              mdns::Config{1s, 6min});
  });
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto& member = **made;

  // js finds us, with the address we announce.
  auto found_us = js.wait_event([&](const json::object& e) {
    return e.at("event") == "discovered" && e.at("peer").as_string() == ours.to_base58();
  }, std::chrono::seconds(20));
  ASSERT_TRUE(found_us.has_value());
  std::vector<std::string> addrs;
  for (const auto& a : found_us->at("addrs").as_array()) addrs.emplace_back(a.as_string());
  EXPECT_EQ(addrs, std::vector<std::string>{our_addr.to_string()});

  // We find js, with its namespace address.
  const PeerId theirs = *PeerId::parse(js.peer_id());
  std::vector<mdns::PeerAddress> discovered;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (discovered.empty() && std::chrono::steady_clock::now() < end) {
    io.run_for(10ms);
    while (auto e = member.poll()) {
      if (auto* d = std::get_if<mdns::events::Discovered>(&*e)) {
        discovered.insert(discovered.end(), d->peers.begin(), d->peers.end());
      }
    }
  }
  ASSERT_FALSE(discovered.empty());
  // js announces every interface of its namespace, its own loopback among
  // them; the veth address must be one of them.
  bool namespace_address = false;
  for (const auto& [peer, addr] : discovered) {
    EXPECT_EQ(peer, theirs);
    namespace_address = namespace_address || addr.to_string().starts_with("/ip4/10.77.0.2/tcp/");
  }
  EXPECT_TRUE(namespace_address);
  (void)js.call({{"cmd", "exit"}}, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kovra::interop
