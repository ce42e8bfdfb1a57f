// Floods of gossipsub control traffic from one peer that writes crafted
// RPCs on a real stream to a real node (a swarm with gossipsub, on
// loopback), each in a child process of its own: resident memory before,
// when the node has handled the flood, and after the peer left, with what
// the router holds by its own accounting.
//
// Run: build/release/bench/gossip/peer_floods_bench [flood ...]
// (floods: subscriptions prunes long-grafts short-grafts big-idontwant
//  idontwant ihave; all when none is named)
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/gossip/distinct_texts.h"
#include "p2p/gossipsub/crafted_peer.h"
#include "p2p/gossipsub/gossipsub.h"
#include "process_memory.h"

namespace {

using namespace kovra::p2p;
using namespace kovra::p2p::gossipsub;
namespace asio = boost::asio;

// The node subscribes to this topic before the flood. The peer's opening subscription and the
// IHAVE flood name it too, while the GRAFT and PRUNE floods use generated topics.
const std::string kTopic = "kovra-ledger-tx";

using kovra::bench::text_of;

// One row of the flood table. run_flood numbers the RPCs from 0 to rpcs - 1 and passes that index
// to make, which derives its texts from the index alone and keeps no state between calls.
struct Flood {
  const char* name;
  const char* what;
  std::size_t rpcs;
  std::function<pb::RPC(std::size_t)> make;
};

std::vector<Flood> floods() {
  return {
      {"subscriptions", "1,000,000 subscriptions of 20-byte topics", 100,
       [](std::size_t r) {
         pb::RPC rpc;
         for (std::size_t i = 0; i < 10'000; ++i) {
           auto* sub = rpc.add_subscriptions();
           sub->set_subscribe(true);
           // The number runs on across RPCs: RPC 3 covers 30,000 to 39,999, so none repeats and
           // 100 RPCs reach 1,000,000. The other floods number their texts the same way, with
           // their own count per RPC.
           sub->set_topic_id(text_of(r * 10'000 + i, 20));
         }
         return rpc;
       }},
      {"prunes", "1,000,000 PRUNEs of unknown 20-byte topics, backoff 86,400 s", 100,
       [](std::size_t r) {
         pb::RPC rpc;
         for (std::size_t i = 0; i < 10'000; ++i) {
           auto* p = rpc.mutable_control()->add_prune();
           p->set_topic_id(text_of(r * 10'000 + i, 20));
           p->set_backoff(86'400);
         }
         return rpc;
       }},
      {"long-grafts", "930,000 GRAFTs of unknown 1,000-byte topics", 930,
       [](std::size_t r) {
         pb::RPC rpc;
         for (std::size_t i = 0; i < 1'000; ++i) {
           rpc.mutable_control()->add_graft()->set_topic_id(text_of(r * 1'000 + i, 1'000));
         }
         return rpc;
       }},
      {"short-grafts", "1,000,000 GRAFTs of unknown 20-byte topics (64 a heartbeat answered by a PRUNE)", 100,
       [](std::size_t r) {
         pb::RPC rpc;
         for (std::size_t i = 0; i < 10'000; ++i) {
           rpc.mutable_control()->add_graft()->set_topic_id(text_of(r * 10'000 + i, 20));
         }
         return rpc;
       }},
      {"big-idontwant", "8,700 IDONTWANT ids of 32 KiB", 290,
       [](std::size_t r) {
         pb::RPC rpc;
         auto* dw = rpc.mutable_control()->add_idontwant();
         // Thirty ids of 32 << 10 = 32,768 bytes put 983,040 bytes of ids in one RPC; 290 such
         // RPCs give the 8,700 ids.
         for (std::size_t i = 0; i < 30; ++i) dw->add_message_ids(text_of(r * 30 + i, 32 << 10));
         return rpc;
       }},
      {"idontwant", "1,000,000 IDONTWANT ids of the longest valid length", 100,
       [](std::size_t r) {
         pb::RPC rpc;
         auto* dw = rpc.mutable_control()->add_idontwant();
         for (std::size_t i = 0; i < 10'000; ++i) {
           dw->add_message_ids(text_of(r * 10'000 + i, kMaxMessageIdLength));
         }
         return rpc;
       }},
      {"ihave", "1,000 IHAVEs of 5,000 ids of 70 bytes", 1'000,
       [](std::size_t r) {
         pb::RPC rpc;
         auto* ihave = rpc.mutable_control()->add_ihave();
         ihave->set_topic_id(kTopic);
         for (std::size_t i = 0; i < 5'000; ++i) ihave->add_message_ids(text_of(r * 5'000 + i, 70));
         return rpc;
       }},
  };
}

// Runs io on the calling thread in slices of 1 ms and tests done between them, so done can use the
// swarm and the router without a lock. It returns false when the limit passes first. done is
// called once more after the loop, even if it has just returned true, so a done with side effects
// must stand the extra call.
template <typename F>
bool run_until(asio::io_context& io, F done, std::chrono::seconds limit = std::chrono::seconds(300)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(1));
  return done();
}

void print_sizes(const char* when, const PeerStateSizes& s) {
  std::printf("  %-11s subscriptions %zu (%zu B), backoffs %zu (%zu departed), idontwant %zu (%zu B), promises %zu\n",
              when, s.subscriptions, s.subscription_bytes, s.backoffs, s.departed_backoffs,
              s.idontwant_ids, s.idontwant_bytes, s.iwant_promises);
}

// Runs the node and the peer on one io_context in this process, so the RSS figures cover both
// ends. Returns 0 on success and 1 on failure, which becomes the child's exit status.
int run_flood(const Flood& flood) {
  asio::io_context io;
  const Ed25519Keypair key = Ed25519Keypair::generate();
  Swarm swarm(io.get_executor(), key);
  Gossipsub gossip(swarm, key, gossipsub::Config{});
  swarm.add_behaviour(gossip);
  if (!swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok()) return 1;
  gossip.subscribe(kTopic);
  gossip.subscribe("kovra-work");
  // Port 0 lets the system pick a port, so the address to dial can only be read once listen has
  // succeeded.
  const Multiaddr address = swarm.listen_addresses().at(0).with_peer_id(swarm.local_peer_id());
  // Takes and discards the pending events of the swarm and the router, so that unread events do
  // not pile up and count as memory held for the peer.
  auto drain = [&] {
    while (swarm.poll_event()) {
    }
    while (gossip.poll()) {
    }
  };
  auto follows = [&](const PeerId& peer, const std::string& topic) {
    for (const auto& t : gossip.peer_topics(peer)) {
      if (t == topic) return true;
    }
    return false;
  };

  testing::CraftedPeer peer(io);
  // The peer shares this process, so replies it kept would show up in the node's RSS figures.
  peer.keep_received = false;
  peer.connect(address);
  // The wait also ends when the peer fails, and run_until then returns true, so failure needs its
  // own test.
  if (!run_until(io, [&] {
        drain();
        return peer.ready() || peer.failed();
      }) || peer.failed()) {
    return 1;
  }
  pb::RPC first;
  first.add_subscriptions()->set_subscribe(true);
  first.mutable_subscriptions(0)->set_topic_id(kTopic);
  peer.send(first);
  run_until(io, [&] {
    drain();
    return follows(peer.id(), kTopic);
  });
  // Read only after the peer's first subscription, so the cost of the connection itself belongs to
  // the baseline.
  const double before = kovra::bench::rss_mib();

  // Fed a few RPCs at a time, so the peer's own frames stay small.
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  run_until(io, [&] {
    drain();
    if (peer.idle() && sent < flood.rpcs) {
      // At most 8 RPCs go out each time the peer is idle. The 930 long-grafts RPCs take 116
      // batches of 8 and a last one of 2.
      const std::size_t n = std::min<std::size_t>(8, flood.rpcs - sent);
      peer.send(n, [&](std::size_t i) { return flood.make(sent + i); });
      // Moves on only after send, because the lambda reads sent by reference to work out each
      // RPC's index.
      sent += n;
    }
    return (sent == flood.rpcs && peer.idle()) || peer.failed();
  });
  // An idle peer does not prove that the node has handled what it was sent. This subscription
  // follows the flood, so once the node lists it, the RPCs before it have been read.
  pb::RPC marker;
  marker.add_subscriptions()->set_subscribe(true);
  marker.mutable_subscriptions(0)->set_topic_id("kovra-work");
  peer.send(marker);
  run_until(io, [&] {
    drain();
    return follows(peer.id(), "kovra-work") || peer.failed();
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double during = kovra::bench::rss_mib();
  // Must be read before the disconnect, since the peer's departure changes what the router holds.
  const PeerStateSizes held = gossip.peer_state_sizes();

  peer.disconnect();
  run_until(io, [&] {
    drain();
    return gossip.gossip_peers().empty();
  });
  // Two heartbeats later, when expiries have run.
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  run_until(io, [&] { return std::chrono::steady_clock::now() >= later; });
  const double after = kovra::bench::rss_mib();
  // What the allocator still holds for freed memory is handed back here,
  // to tell it from what is still in use.
  malloc_trim(0);
  const double trimmed = kovra::bench::rss_mib();
  std::printf("%s: %s\n  handled in %.1f s; RSS %.1f MiB before, %+.1f MiB held, %+.1f MiB after the peer "
              "left, %+.1f MiB with the heap trimmed\n",
              flood.name, flood.what, seconds, before, during - before, after - before, trimmed - before);
  print_sizes("held:", held);
  print_sizes("after:", gossip.peer_state_sizes());
  // The child leaves through _exit, which does not flush stdio, so without this a report sent to a
  // pipe or file would be lost.
  std::fflush(stdout);
  return peer.failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  for (const Flood& flood : floods()) {
    bool wanted = argc < 2;
    for (int i = 1; i < argc; ++i) wanted |= std::string(argv[i]) == flood.name;
    if (!wanted) continue;
    const pid_t child = fork();
    // Each flood starts from a parent that has run none itself, so memory left by one flood cannot
    // reach the next one's baseline.
    if (child == 0) _exit(run_flood(flood));
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal, for example when memory runs out, counts as failed just like one
    // that returned 1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("%s: failed\n", flood.name);
      ++failures;
    }
  }
  return failures;
}
