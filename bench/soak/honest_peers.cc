/*
 * Runs two js peers, one on TCP and one on QUIC, against a node and keeps the latency or failure
 * of each exchange. start has to succeed before round is called, because it learns the node's peer
 * id and fills peers_. Each ping, exchange and gossip then ends in record or fail, which file the
 * result in samples_ under the current phase and kind; report, p99 and failed read it from there.
 * Nothing here is locked, so one thread should make all the calls.
 */
#include "honest_peers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "js_peer.h"

namespace kovra::bench {

namespace json = boost::json;
using kovra::interop::JsPeer;
using kovra::interop::text_of;

namespace {

// Nobody in the network handles it, so the node only relays what comes on it.
constexpr const char* kTopic = "auction.prompt";

// How many of a phase's slowest exchanges of each kind the report names.
constexpr std::size_t kSlowestShown = 4;

// Wall-clock milliseconds, as the js peers stamp what they receive.
double now_ms() {
  // The steady clock would not do here: its readings cannot be compared with the wall-clock stamps
  // of another process.
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// True only for an answer whose "ok" is the boolean true. The type is tested first because as_bool
// throws on other types.
bool answered(const std::optional<json::object>& r) {
  return r.has_value() && r->contains("ok") && r->at("ok").is_bool() && r->at("ok").as_bool();
}

// Why a call failed, in the js peer's words where it gave any.
std::string why_failed(const std::optional<json::object>& r) {
  if (!r) return "no answer";
  if (const json::value* e = r->if_contains("error"); e != nullptr && e->is_string()) {
    return std::string(e->as_string());
  }
  return json::serialize(*r);
}

// Takes the samples by value because it sorts them, and picks the nearest rank. With 10 samples, q
// = 0.99 gives 0.99 * 9 + 0.5 = 9.41, so index 9, the slowest. An empty set gives -1, which no
// real latency should be.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

struct HonestPeers::Peer {
  std::string name;
  std::unique_ptr<JsPeer> js;
};

HonestPeers::HonestPeers(boost::asio::io_context& io, std::uint16_t node_tcp_port, std::uint16_t node_quic_port)
    : io_(io), tcp_port_(node_tcp_port), quic_port_(node_quic_port) {}

// Defaulted here because deleting the peers needs the complete Peer and JsPeer, which the header
// only declares.
HonestPeers::~HonestPeers() = default;

bool HonestPeers::start(std::string& why) {
  auto tcp = std::make_unique<Peer>(Peer{"tcp", std::make_unique<JsPeer>(io_, "node_peer.mjs")});
  auto quic =
      std::make_unique<Peer>(Peer{"quic", std::make_unique<JsPeer>(io_, "node_peer.mjs", std::vector<std::string>{"--quic"})});
  if (!tcp->js->started() || !quic->js->started()) {
    why = "js peers unavailable (run npm ci in interop/)";
    return false;
  }
  // TCP goes first because its answer carries the node's peer id, which the QUIC address below
  // must end in.
  auto dialled = tcp->js->call({{"cmd", "dial"}, {"addr", "/ip4/127.0.0.1/tcp/" + std::to_string(tcp_port_)}});
  if (!answered(dialled)) {
    why = "the TCP peer could not dial the node";
    return false;
  }
  node_peer_ = text_of(*dialled, "peer");
  const std::string quic_addr = "/ip4/127.0.0.1/udp/" + std::to_string(quic_port_) + "/quic-v1/p2p/" + node_peer_;
  if (!answered(quic->js->call({{"cmd", "dial"}, {"addr", quic_addr}}))) {
    why = "the QUIC peer could not dial the node";
    return false;
  }
  for (auto* p : {tcp.get(), quic.get()}) p->js->call({{"cmd", "subscribe"}, {"topic", kTopic}});
  // The order matters: index 0 is the TCP peer and index 1 the QUIC peer, and both the warm-up and
  // round use these indexes.
  peers_.push_back(std::move(tcp));
  peers_.push_back(std::move(quic));
  // The node grafts both into its mesh of the topic within a few heartbeats;
  // until then a publish may reach nobody.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  phase_ = "warm-up";
  while (std::chrono::steady_clock::now() < give_up) {
    // Samples of earlier passes stay, so success is two more than before: if one pass got only one
    // direction through, the next needs the count to go from 1 to 3. The deadline is looked at
    // only between passes, so the last one may run beyond the 60 s.
    const auto before = samples_["warm-up"]["gossip"].ms.size();
    gossip(*peers_[0], *peers_[1]);
    gossip(*peers_[1], *peers_[0]);
    if (samples_["warm-up"]["gossip"].ms.size() == before + 2) {
      // Dropped so that neither the warm-up's latencies nor its expected failures show up in the
      // report.
      samples_.erase("warm-up");
      phase_ = "idle";
      return true;
    }
  }
  why = "gossip between the honest peers never went through the node";
  return false;
}

void HonestPeers::fail(const std::string& kind, const std::string& why) {
  Samples& s = samples_[phase_][kind];
  ++s.failed;
  constexpr std::size_t kReasonsKept = 3;
  // Cut before the comparison, so reasons that differ only after 200 characters count as one. The
  // failure itself has been counted either way.
  const std::string reason = why.substr(0, 200);
  if (s.reasons.size() < kReasonsKept && std::find(s.reasons.begin(), s.reasons.end(), reason) == s.reasons.end()) {
    s.reasons.push_back(reason);
  }
}

void HonestPeers::ping(Peer& p) {
  auto r = p.js->call({{"cmd", "ping"}, {"peer", node_peer_}}, std::chrono::seconds(20));
  if (!answered(r)) return fail("ping", why_failed(r));
  if (!r->at("rtt").is_number()) return fail("ping", "no round trip in the answer");
  // This is the round trip the js peer measured, without the time the command took to reach it;
  // exchange is timed from this side and includes that.
  record("ping", r->at("rtt").to_number<double>());
}

void HonestPeers::exchange(Peer& p) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = p.js->call({{"cmd", "control_work"},
                       {"peer", node_peer_},
                       {"request_id", "honest-" + p.name + "-" + std::to_string(++sequence_)},
                       {"prompt_context", "an honest question"},
                       {"min_tokens", 1}},
                      std::chrono::seconds(20));
  if (!answered(r)) return fail("exchange", why_failed(r));
  record("exchange",
         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
}

void HonestPeers::gossip(Peer& from, Peer& to) {
  // The sequence number makes each text unique, so a late message from an earlier gossip cannot be
  // taken for this one.
  const std::string data = "honest " + from.name + " " + std::to_string(++sequence_);
  // Read before the publish command goes out, so the latency covers handing the message to the js
  // peer as well as its way through the node.
  const double sent = now_ms();
  auto published = from.js->call({{"cmd", "publish"}, {"topic", kTopic}, {"data", data}});
  if (!answered(published)) return fail("gossip", "publish: " + why_failed(published));
  auto got = to.js->wait_event(
      [&](const json::object& e) { return text_of(e, "event") == "message" && text_of(e, "text") == data; },
      std::chrono::seconds(10));
  if (!got || !got->at("at").is_number()) return fail("gossip", "not received within 10 s");
  record("gossip", got->at("at").to_number<double>() - sent);
}

void HonestPeers::round() {
  // One call at a time, so the honest exchanges do not compete with each other and inflate their
  // own latencies.
  for (auto& p : peers_) {
    ping(*p);
    exchange(*p);
  }
  gossip(*peers_[0], *peers_[1]);
  gossip(*peers_[1], *peers_[0]);
}

// Looks up with find, as operator[] would add empty entries and cannot be used in a const method.
// A kind that has only failures also gives -1.
double HonestPeers::p99(const std::string& phase, const std::string& kind) const {
  auto ph = samples_.find(phase);
  if (ph == samples_.end()) return -1;
  auto k = ph->second.find(kind);
  return k == ph->second.end() ? -1 : percentile(k->second.ms, 0.99);
}

// 0 also stands for a phase or kind that never ran, so it proves success only together with
// samples.
std::uint64_t HonestPeers::failed(const std::string& phase, const std::string& kind) const {
  auto ph = samples_.find(phase);
  if (ph == samples_.end()) return 0;
  auto k = ph->second.find(kind);
  return k == ph->second.end() ? 0 : k->second.failed;
}

std::string HonestPeers::report() const {
  std::string out;
  char line[256];
  // The maps are sorted by key, so phases appear in name order, not in the order they ran.
  for (const auto& [phase, kinds] : samples_) {
    for (const auto& [kind, s] : kinds) {
      std::snprintf(line, sizeof line, "honest js %-8s %-9s %5zu answered, %3llu failed, p50 %7.1f ms, p99 %7.1f ms\n",
                    kind.c_str(), phase.c_str(), s.ms.size(), static_cast<unsigned long long>(s.failed),
                    percentile(s.ms, 0.5), percentile(s.ms, 0.99));
      out += line;
      std::vector<std::size_t> order(s.ms.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      const std::size_t shown = std::min<std::size_t>(kSlowestShown, order.size());
      // Sorts indexes rather than latencies, so each one still finds its moment in s.at. For 5, 90
      // and 12 ms the order becomes 1, 2, 0; with more samples only the first four places are
      // sorted.
      std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                        [&s](std::size_t a, std::size_t b) { return s.ms[a] > s.ms[b]; });
      if (shown > 0) out += "  slowest:";
      for (std::size_t k = 0; k < shown; ++k) {
        std::snprintf(line, sizeof line, "%s %.1f ms at %.1f s", k == 0 ? "" : ",", s.ms[order[k]], s.at[order[k]]);
        out += line;
      }
      if (shown > 0) out += "\n";
      for (const std::string& why : s.reasons) out += "  failed: " + why + "\n";
    }
  }
  return out;
}

}  // namespace kovra::bench
