// Two of our mDNS members, each in a network namespace of its own, joined
// by a veth pair the test makes.
#include "p2p/mdns/mdns.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "p2p/core/keys.h"
#include "p2p/testing/random_peer.h"
#include "p2p/mdns/test_netns.h"

namespace kovra::p2p::mdns {
namespace mdns_test {

using namespace std::chrono_literals;

using p2p::testing::random_peer;

// One node of the test with all events it has reported. poll() removes an event from the queue, so
// drain() stores them here and pairs() can be asked repeatedly.
struct Side {
  PeerId id = random_peer();
  Multiaddr address;
  std::unique_ptr<Mdns> mdns;
  std::vector<Event> events;

  void drain() {
    while (auto e = mdns->poll()) events.push_back(std::move(*e));
  }
  // Joins the peers of all events of kind T since the start, in order of arrival; a peer reported
  // twice shows up twice.
  template <typename T>
  std::vector<PeerAddress> pairs() {
    drain();
    std::vector<PeerAddress> out;
    for (const auto& e : events) {
      if (auto* x = std::get_if<T>(&e)) out.insert(out.end(), x->peers.begin(), x->peers.end());
    }
    return out;
  }
};

TEST(Mdns, TwoNodesFindEachOtherAndForgetAPeerThatLeaves) {
  testing::NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << net.error();
  asio::io_context io;
  Signal waker(io.get_executor());
  Config fast{500ms, 2s};
  // Declared after io and waker so that the members are destroyed before the two things they use.
  Side a, b;
  a.address = *Multiaddr::parse("/ip4/10.77.0.1/tcp/4001");
  b.address = *Multiaddr::parse("/ip4/10.77.0.2/tcp/4001");
  for (auto [side, s] : {std::pair{0, &a}, std::pair{1, &b}}) {
    // The socket belongs to the namespace it is opened in, so create() has to run inside that
    // side's. The address callback copies the pointer s because it outlives this loop pass.
    auto made = net.in(side, [&, s = s] {
      return Mdns::create(io.get_executor(), waker, s->id, [s] { return std::vector<Multiaddr>{s->address}; }, fast);
    });
    ASSERT_TRUE(made.ok()) << made.error().message();
    s->mdns = std::move(made).value();
  }
  // Runs the loop in 10 ms steps for at most 15 s and asks done() once more at the end, so a
  // condition met in the last step counts.
  auto run_until = [&](auto done) {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_for(10ms);
    return done();
  };
  ASSERT_TRUE(run_until([&] { return !a.pairs<events::Discovered>().empty() && !b.pairs<events::Discovered>().empty(); }));
  // Exactly one pair: neither the node itself nor a repeated answer is reported.
  EXPECT_EQ(a.pairs<events::Discovered>(), (std::vector<PeerAddress>{{b.id, b.address}}));
  EXPECT_EQ(b.pairs<events::Discovered>(), (std::vector<PeerAddress>{{a.id, a.address}}));
  EXPECT_EQ(a.mdns->addresses_of_peer(b.id), std::vector<Multiaddr>{b.address});

  // Renewed while b answers; gone once b stops.
  io.run_for(2500ms);
  // The 2.5 s just run exceed the 2 s record life, so without renewal b would have expired by now.
  EXPECT_TRUE(a.pairs<events::Expired>().empty());
  // Destruction sends no goodbye, so a notices only when the records run out.
  b.mdns.reset();
  ASSERT_TRUE(run_until([&] { return !a.pairs<events::Expired>().empty(); }));
  EXPECT_EQ(a.pairs<events::Expired>(), (std::vector<PeerAddress>{{b.id, b.address}}));
  EXPECT_TRUE(a.mdns->discovered().empty());
}

}  // namespace mdns_test
}  // namespace kovra::p2p::mdns
