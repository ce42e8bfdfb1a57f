// Memory of the DHT's provider records: the store filled to its bounds
// directly, and a flood of provider announcements through the real stack
// on loopback, with the store's bounds and with bounds so large that they
// never bite (how the store behaved before it had any). Each row runs in a
// child process and reports its resident memory growth after a heap trim,
// beside what the store's own accounting counts.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "p2p/core/keys.h"
#include "p2p/kad/kademlia.h"
#include "process_memory.h"

namespace {

using namespace kovra::p2p;
using namespace kovra::p2p::kad;
constexpr double kMiB = 1024.0 * 1024.0;

long rss_now() {
  malloc_trim(0);
  return static_cast<long>(kovra::bench::resident_bytes());
}

PeerId random_peer() { return PeerId::from_public_key(Ed25519Keypair::generate().public_key()); }

// An address of exactly max_provider_address_bytes when long is set, else
// a plain TCP one.
Multiaddr address(int i, bool long_form) {
  Multiaddr a = *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(1000 + i));
  if (!long_form) return a;
  const std::size_t room = StoreLimits{}.max_provider_address_bytes - a.to_bytes().size() - 2;
  return a.with(Component::dns(Protocol::kDns, std::string(room, 'x')));
}

struct Report {
  long rss = 0;
  std::size_t records = 0;
  std::size_t accounted = 0;
  double seconds = 0;
  double expiry_ns = 0;  // one housekeeping expiry pass with nothing due
};

// Fills a store through add_provider until it refuses, from providers of
// 1,024 keys each.
Report fill_store(bool long_addresses) {
  Report r;
  const long before = rss_now();
  MemoryStore store(random_peer());
  std::vector<Multiaddr> addrs;
  for (int i = 0; i < (long_addresses ? 8 : 2); ++i) addrs.push_back(address(i, long_addresses));
  for (int p = 0; p < 64; ++p) {
    const PeerId provider = random_peer();
    for (int k = 0; k < 1024; ++k) {
      // Keys as long as content ids.
      Bytes key = to_bytes(provider.to_base58().substr(0, 20) + "/" + std::to_string(k));
      (void)store.add_provider({std::move(key), provider, addrs, Instant(1'000'000 + k)});
    }
  }
  r.rss = rss_now() - before;
  r.records = store.provider_usage().records;
  r.accounted = store.provider_usage().bytes;
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kPasses = 10'000;
  for (int i = 0; i < kPasses; ++i) store.remove_expired(Instant(10 + i));
  r.expiry_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kPasses;
  return r;
}

// A peer that announces keys provider records with addresses_each
// addresses on one stream.
asio::awaitable<void> announce(Swarm& swarm, Multiaddr server, int keys, int addresses_each, int& sent) {
  auto conn = co_await swarm.connect(server);
  if (!conn.ok()) co_return;
  std::vector<std::string> protocols{std::string(kProtocolId)};
  auto opened = co_await swarm.open_stream(*conn, std::move(protocols));
  if (!opened.ok()) co_return;
  PeerInfo self{swarm.local_peer_id(), {}, ConnectionType::kConnected};
  for (int i = 0; i < addresses_each; ++i) self.addresses.push_back(address(i, false));
  for (int i = 0; i < keys; ++i) {
    Message m;
    m.type = MessageType::kAddProvider;
    m.key = to_bytes(swarm.local_peer_id().to_base58() + "/" + std::to_string(i));
    m.provider_peers.push_back(self);
    if (!(co_await opened->stream->write_all(encode_frame(m))).ok()) co_return;
    ++sent;
  }
  (void)co_await opened->stream->close_write();
}

// flooders peers announce keys_each keys with 100 addresses each to one
// DHT server; the memory is taken once the server has handled them all
// and the flooders are gone.
Report flood(bool bounded, int flooders, int keys_each) {
  Report r;
  const long before = rss_now();
  asio::io_context io;
  Config config;
  config.mode = Mode::kServer;
  if (!bounded) {
    constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max() / 4;
    StoreLimits& s = config.store;
    s.max_remote_provider_records = s.max_remote_provider_bytes = kNever;
    s.max_records_per_provider = s.max_bytes_per_provider = kNever;
    s.max_key_bytes = s.max_addresses_per_provider = s.max_provider_address_bytes = kNever;
  }
  Swarm server_swarm(io.get_executor(), Ed25519Keypair::generate());
  Kademlia server(server_swarm, config);
  server_swarm.add_behaviour(server);
  if (!server_swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok()) return r;
  const Multiaddr at = server_swarm.listen_addresses().front().with_peer_id(server_swarm.local_peer_id());
  std::size_t served = 0;
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::unique_ptr<Swarm>> peers;
    std::vector<int> sent(static_cast<std::size_t>(flooders), 0);
    for (int f = 0; f < flooders; ++f) {
      peers.push_back(std::make_unique<Swarm>(io.get_executor(), Ed25519Keypair::generate()));
      asio::co_spawn(io, announce(*peers.back(), at, keys_each, 100, sent[static_cast<std::size_t>(f)]),
                     asio::detached);
    }
    const std::size_t want = static_cast<std::size_t>(flooders) * static_cast<std::size_t>(keys_each);
    const auto give_up = t0 + std::chrono::minutes(10);
    while (served < want && std::chrono::steady_clock::now() < give_up) {
      io.run_for(std::chrono::milliseconds(20));
      while (auto e = server.poll()) served += std::holds_alternative<events::InboundRequestServed>(*e);
      while (server_swarm.poll_event()) {
      }
    }
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  io.run_for(std::chrono::milliseconds(500));
  r.rss = rss_now() - before;
  r.records = server.store().provider_usage().records;
  r.accounted = server.store().provider_usage().bytes;
  return r;
}

// Runs f in a child and reads back its report.
bool in_child(const std::function<Report()>& f, Report& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Report r = f();
    const ssize_t n = write(fds[1], &r, sizeof(r));
    _exit(n == sizeof(r) ? 0 : 1);
  }
  close(fds[1]);
  const ssize_t n = read(fds[0], &out, sizeof(out));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return n == sizeof(out) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int flooders = 8, keys_each = 4000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--flooders=")) flooders = std::stoi(a.substr(11));
    if (a.starts_with("--keys=")) keys_each = std::stoi(a.substr(7));
  }
  struct Row {
    std::string name;
    std::function<Report()> run;
  };
  const std::string flood_text =
      std::to_string(flooders) + " peers x " + std::to_string(keys_each) + " keys x 100 addresses, ";
  const std::vector<Row> rows = {
      {"store at its bounds, 8 addresses of 128 bytes", [] { return fill_store(true); }},
      {"store at its bounds, 2 short addresses", [] { return fill_store(false); }},
      {"flood, " + flood_text + "bounded", [&] { return flood(true, flooders, keys_each); }},
      {"flood, " + flood_text + "unbounded", [&] { return flood(false, flooders, keys_each); }},
  };
  std::printf("%-64s %10s %9s %12s %9s %12s\n", "row", "RSS MiB", "records", "counted MiB", "seconds",
              "expiry ns");
  for (const Row& row : rows) {
    Report r;
    if (!in_child(row.run, r)) {
      std::printf("%-64s (failed)\n", row.name.c_str());
      continue;
    }
    std::printf("%-64s %10.1f %9zu %12.1f %9.1f %12.0f\n", row.name.c_str(), r.rss / kMiB, r.records,
                r.accounted / kMiB, r.seconds, r.expiry_ns);
  }
  return 0;
}
