/*
 * Works out the addresses a node gives to others. Without a public API, or without a usable host,
 * the record's own addresses go out unchanged. Otherwise the host text is reduced to a bare host,
 * classed as IPv4, IPv6 or a DNS name, and put into the WebSocket, WebRTC and QUIC slots: a slot
 * with an IP or DNS address keeps its port and tail, another is built from the ports passed in.
 * The listen list is then filtered, extended from those results and stripped of repeats.
 */
#include "api/advertised_addrs.h"

#include <arpa/inet.h>

#include <unordered_set>

#include "api/app_state.h"
#include "core/white_space.h"

namespace kovra::api {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// inet_pton returns 1 only for a complete IPv4 literal, so 1.2.3 or a name gives false.
bool reads_as_ipv4(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}
bool reads_as_ipv6(const std::string& host) {
  in6_addr a{};
  return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

// Empty parts are kept, n slashes giving n + 1 parts, so joining them with slashes restores the
// text.
std::vector<std::string> split_slash(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find('/', start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// The first protocol name of a multiaddr text ("ip4" of "/ip4/1.2.3.4/...").
std::string_view first_protocol(std::string_view addr) {
  if (!addr.empty() && addr.front() == '/') addr.remove_prefix(1);
  return addr.substr(0, addr.find('/'));
}

bool is_ip_or_dns(std::string_view proto) {
  return proto == "ip4" || proto == "ip6" || proto == "dns4" || proto == "dns6";
}

std::string cut_before_p2p(const std::string& addr) {
  std::size_t at = addr.find("/p2p/");
  return at == std::string::npos ? addr : addr.substr(0, at);
}

}  // namespace

std::vector<std::string> dedupe_preserving_order(std::vector<std::string> texts) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (std::string& t : texts) {
    if (seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::string> parse_public_host(std::string_view text) {
  std::string_view s = trim_white_space(text);
  // The scheme goes before the cut at the first slash; otherwise that cut would fall inside the
  // scheme.
  if (starts_with(s, "http://")) {
    s.remove_prefix(7);
  } else if (starts_with(s, "https://")) {
    s.remove_prefix(8);
  }
  s = s.substr(0, s.find('/'));
  // In [2001:db8::1]:9091 the text between the brackets is taken, which drops the port too;
  // without a closing bracket the rest is kept.
  if (starts_with(s, "[")) {
    std::size_t close = s.find(']');
    s = close == std::string_view::npos ? s.substr(1) : s.substr(1, close - 1);
  } else if (std::size_t colon = s.find(':'); colon != std::string_view::npos && s.find(':', colon + 1) ==
                                                                                    std::string_view::npos) {
    // One colon: host and port. Several: a bare IPv6 address, kept whole.
    s = s.substr(0, colon);
  }
  s = trim_white_space(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::optional<std::string> split_multiaddr_host(std::string_view multiaddr, std::string_view protocol,
                                                std::string_view host) {
  std::vector<std::string> parts = split_slash(multiaddr);
  // "/ip4/1.2.3.4/tcp/1" splits into "", "ip4", "1.2.3.4", "tcp", "1".
  if (parts.size() < 3 || !parts[0].empty() || !is_ip_or_dns(parts[1])) return std::nullopt;
  parts[1] = std::string(protocol);
  parts[2] = std::string(host);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

void retain_public_addrs(std::vector<std::string>& addrs) {
  std::erase_if(addrs, [](const std::string& a) {
    return starts_with(a, "/ip4/127.") || starts_with(a, "/ip6/::1") || starts_with(a, "/ip4/172.") ||
           starts_with(a, "/ip4/10.") || starts_with(a, "/ip4/192.168.");
  });
}

AdvertisedAddrs build_advertised_addrs(const NodeTopology& t, const std::optional<std::string>& public_host,
                                       uint16_t tcp_port, uint16_t webrtc_port, uint16_t quic_port) {
  AdvertisedAddrs own{t.kovra_webrtc_multiaddr, t.kovra_quic_multiaddr, t.kovra_ws_multiaddr, t.listen_addrs};
  if (!t.public_api) return own;
  // A public_host that is set wins over the record's public_api_addr even when it parses to
  // nothing; the record's own addresses are then returned.
  const std::optional<std::string>& chosen = public_host ? public_host : t.public_api_addr;
  if (!chosen) return own;
  std::optional<std::string> parsed = parse_public_host(*chosen);
  if (!parsed) return own;
  const std::string& host = *parsed;
  const std::string kind = reads_as_ipv4(host) ? "ip4" : reads_as_ipv6(host) ? "ip6" : "dns4";
  const std::string prefix = "/" + kind + "/" + host;

  auto rewrite = [&](const std::optional<std::string>& slot) -> std::optional<std::string> {
    if (slot && is_ip_or_dns(first_protocol(*slot))) return split_multiaddr_host(*slot, kind, host);
    return std::nullopt;
  };
  AdvertisedAddrs out;
  // The sum is taken in unsigned, where 65500 + 100 is 65600 and is held at 65535; in uint16_t it
  // would wrap to 64.
  const unsigned ws_port = tcp_port + 100u > 65535u ? 65535u : tcp_port + 100u;
  out.ws = rewrite(t.kovra_ws_multiaddr);
  if (!out.ws) out.ws = prefix + "/tcp/" + std::to_string(ws_port) + "/ws/p2p/" + t.kovra_peer_id;
  out.webrtc = rewrite(t.kovra_webrtc_multiaddr);
  if (!out.webrtc) out.webrtc = prefix + "/udp/" + std::to_string(webrtc_port) + "/webrtc-direct/p2p/" + t.kovra_peer_id;
  out.quic = rewrite(t.kovra_quic_multiaddr);
  if (!out.quic) out.quic = prefix + "/udp/" + std::to_string(quic_port) + "/quic-v1/p2p/" + t.kovra_peer_id;

  std::vector<std::string> listen = t.listen_addrs;
  retain_public_addrs(listen);
  // ws and quic hold a value by now, rewritten or built, so they can be dereferenced. They are
  // added after the filter, so a public host in a private range is not dropped.
  listen.push_back(cut_before_p2p(*out.ws));
  listen.push_back(prefix + "/tcp/" + std::to_string(tcp_port) + "/p2p/" + t.kovra_peer_id);
  listen.push_back(cut_before_p2p(*out.quic));
  out.listen = dedupe_preserving_order(std::move(listen));
  return out;
}

AdvertisedAddrs build_advertised_addrs(const NodeTopology& topology, const AppState& state) {
  return build_advertised_addrs(topology, state.public_host, state.tcp_port, state.webrtc_port, state.quic_port);
}

}  // namespace kovra::api
