/*
 * Finds peers on the local link over mDNS by turning datagrams into answers and discoveries;
 * sockets and the clock belong to the caller. on_datagram() either answers a query from the listen
 * addresses or passes a response to read_answer(). That remembers each pair of peer and address in
 * expiries_ and reports it once, when it is first stored. Pairs leave through expire(), which the
 * caller has to run, with next_expiry() telling when it is next due.
 */
#include "p2p/mdns/discovery.h"

#include <algorithm>
#include <cctype>

namespace kovra::p2p::mdns {

namespace {

// Counts pairs of peer and address, not peers. At the limit known pairs are still renewed, but new
// ones are neither stored nor reported until expire() makes room.
constexpr std::size_t kMaxKnown = 1024;

// DNS names compare without regard to case, so a peer may spell the service name differently.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Only addresses a peer on the link can dial: IPv4, not the wildcard nor
// loopback.
bool announceable(const Multiaddr& a) {
  const auto& c = a.components();
  if (c.empty() || c.front().protocol != Protocol::kIp4 || c.front().value.size() != 4) return false;
  const auto& ip = c.front().value;
  if (ip[0] == 127) return false;
  return !(ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0);
}

}  // namespace

Discovery::Discovery(PeerId local, std::string peer_name, Config config)
    : local_(std::move(local)), own_name_(peer_name + "." + std::string(kServiceName)), config_(config) {}

Bytes Discovery::query() const {
  DnsMessage m;
  m.questions.push_back(Question{std::string(kServiceName), static_cast<std::uint16_t>(RecordType::kPtr), 1});
  return *encode_dns(m);
}

std::optional<Bytes> Discovery::answer(const std::vector<Multiaddr>& listen_addresses) const {
  // DNS counts lifetimes in whole seconds, so the default 360000 ms becomes 360. Keep the setting
  // at one second or more: anything less becomes 0, which read_answer() takes as a goodbye.
  const auto ttl = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(config_.ttl).count());
  DnsMessage m;
  m.flags = 0x8400;  // an authoritative response
  for (const auto& a : listen_addresses) {
    if (!announceable(a)) continue;
    // Any peer id already on the address comes off first, so the text names this node.
    std::string text = std::string(kDnsaddrPrefix) + a.without_peer_id().with_peer_id(local_).to_string();
    if (text.size() > 255) continue;  // does not fit a TXT string
    m.additionals.push_back(ResourceRecord{own_name_, static_cast<std::uint16_t>(RecordType::kTxt), 1, ttl,
                                           std::vector<std::string>{std::move(text)}});
  }
  // Without a usable address there is nothing to announce, so no PTR record goes out pointing at a
  // name with no TXT records.
  if (m.additionals.empty()) return std::nullopt;
  m.answers.push_back(
      ResourceRecord{std::string(kServiceName), static_cast<std::uint16_t>(RecordType::kPtr), 1, ttl, own_name_});
  auto bytes = encode_dns(m);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

Discovery::Outcome Discovery::on_datagram(ByteView datagram, const std::vector<Multiaddr>& listen_addresses,
                                          Instant now) {
  Outcome out;
  auto m = decode_dns(datagram);
  if (!m.ok()) return out;
  if (!m->is_response()) {
    const bool asks_for_us = std::any_of(m->questions.begin(), m->questions.end(), [](const Question& q) {
      return same_name(q.name, kServiceName) &&
             (q.type == static_cast<std::uint16_t>(RecordType::kPtr) ||
              q.type == static_cast<std::uint16_t>(RecordType::kAny));
    });
    if (asks_for_us) out.answer = answer(listen_addresses);
    return out;
  }
  out.discovered = read_answer(*m, now);
  return out;
}

std::vector<PeerAddress> Discovery::read_answer(const DnsMessage& m, Instant now) {
  std::vector<PeerAddress> fresh;
  for (const auto& ptr : m.answers) {
    const auto* target = std::get_if<std::string>(&ptr.data);
    // Skips our own name, since multicast can bring our answers back to us. The check on target
    // guards against a record whose data does not hold a name.
    if (ptr.type != static_cast<std::uint16_t>(RecordType::kPtr) || !target || !same_name(ptr.name, kServiceName) ||
        same_name(*target, own_name_)) {
      continue;
    }
    // The peer's TXT records may come as answers or as additionals.
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& txt : *section) {
        const auto* strings = std::get_if<std::vector<std::string>>(&txt.data);
        if (txt.type != static_cast<std::uint16_t>(RecordType::kTxt) || !strings || !same_name(txt.name, *target)) {
          continue;
        }
        for (const auto& s : *strings) {
          if (!s.starts_with(kDnsaddrPrefix)) continue;
          auto addr = Multiaddr::parse(std::string_view(s).substr(kDnsaddrPrefix.size()));
          if (!addr.ok()) continue;
          auto peer = addr->peer_id();
          // The peer is identified by the id inside the address, not by its DNS name, so an
          // address without one is useless.
          if (!peer || *peer == local_) continue;
          PeerAddress pa{*peer, addr->without_peer_id()};
          auto it = expiries_.find(pa);
          // The pair is not erased here: ending it at now lets the next expire() report it as
          // gone. A goodbye for an unknown pair does nothing.
          if (txt.ttl == 0) {
            // A goodbye: the record ends now.
            if (it != expiries_.end()) it->second = now;
            continue;
          }
          const Instant expires = now + std::chrono::seconds(txt.ttl);
          if (it != expiries_.end()) {
            // A later answer can extend a lifetime but not cut it: known until 360 s, a pair heard
            // at 10 s with a ttl of 60 would end at 70 s, so 360 s stays. A pair that said goodbye
            // and returns before expire() runs is renewed without being reported as new.
            it->second = std::max(it->second, expires);
          } else if (expiries_.size() < kMaxKnown) {
            // Bounded, so a flood of made-up answers cannot grow it.
            expiries_.emplace(pa, expires);
            fresh.push_back(std::move(pa));
          }
        }
      }
    }
  }
  return fresh;
}

std::vector<PeerAddress> Discovery::expire(Instant now) {
  std::vector<PeerAddress> gone;
  for (auto it = expiries_.begin(); it != expiries_.end();) {
    // Inclusive, so a goodbye handled at now is already due at that same now.
    if (it->second <= now) {
      gone.push_back(it->first);
      it = expiries_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::optional<Instant> Discovery::next_expiry() const {
  std::optional<Instant> next;
  // Scans everything, because the map is keyed by peer and address and not by time.
  for (const auto& [pa, t] : expiries_) {
    if (!next || t < *next) next = t;
  }
  return next;
}

std::vector<Multiaddr> Discovery::addresses_of(const PeerId& peer) const {
  std::vector<Multiaddr> out;
  // Does not look at the expiry time, so a pair past its end is still listed until expire()
  // removes it; known() behaves the same way.
  for (const auto& [pa, t] : expiries_) {
    if (pa.first == peer) out.push_back(pa.second);
  }
  return out;
}

std::vector<PeerAddress> Discovery::known() const {
  std::vector<PeerAddress> out;
  for (const auto& [pa, t] : expiries_) out.push_back(pa);
  return out;
}

}  // namespace kovra::p2p::mdns
