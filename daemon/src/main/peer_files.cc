/*
 * Turns the node's peer list and its own addresses into JSON text and back, and edits the
 * in-memory list between reads and writes. A stored list is parsed, stripped of repeats and handed
 * to the caller, who owns it; the two editing functions change that vector in place and report
 * whether it changed, so a caller can tell if a new write is needed. The topology document is
 * built from a record and only written, never read back here.
 */
#include "main/peer_files.h"

#include <algorithm>
#include <cmath>

#include "api/advertised_addrs.h"
#include "core/atomic_file.h"
#include "main/bootstrap_list.h"

namespace kovra::daemon {

std::optional<std::vector<std::string>> parse_known_peers(std::string_view text) {
  auto read = json::read_json_bytes<PersistedPeers>(text);
  // One bad entry refuses the whole document; no shortened list is returned.
  if (!read.ok()) return std::nullopt;
  return api::dedupe_preserving_order(read.value().peers);
}

std::vector<std::string> read_known_peers_file(const std::filesystem::path& path) {
  std::optional<std::string> text = read_text_file(path);
  if (!text) return {};
  return parse_known_peers(*text).value_or(std::vector<std::string>{});
}

std::string known_peers_document(const std::vector<std::string>& peers) {
  return json::write_json_pretty(PersistedPeers{peers});
}

// Age means order of first insertion: hearing a known address again does not move it to the back.
// A repeat returns before the trim.
bool remember_known_peer(std::vector<std::string>& list, const std::string& addr) {
  for (const std::string& known : list) {
    if (known == addr) return false;
  }
  list.push_back(addr);
  // Parsing sets no limit on length, so the excess can be more than one: a list of 1030 grows to
  // 1031 here and loses its first 7.
  if (list.size() > kMaxKnownPeers) list.erase(list.begin(), list.begin() + (list.size() - kMaxKnownPeers));
  return true;
}

// Makes addrs the peer's whole set of entries, matched by the end of the address. peer_suffix must
// not be empty, since every string ends with an empty one and other peers' entries would go too.
bool replace_known_peer_addrs(std::vector<std::string>& list, std::string_view peer_suffix,
                              const std::vector<std::string>& addrs) {
  const std::vector<std::string> wanted(addrs.begin(), addrs.begin() + std::min(addrs.size(), kMaxKnownAddrsPerPeer));
  auto of_peer = [&](const std::string& a) {
    return a.size() >= peer_suffix.size() && a.compare(a.size() - peer_suffix.size(), peer_suffix.size(), peer_suffix) == 0;
  };
  const std::size_t before = list.size();
  // Only entries missing from the new report are erased, so an address reported again keeps its
  // place and its age.
  std::erase_if(list, [&](const std::string& a) {
    return of_peer(a) && std::find(wanted.begin(), wanted.end(), a) == wanted.end();
  });
  bool changed = list.size() != before;
  // The call stands left of the || so that it runs for each address even once changed is true.
  for (const std::string& a : wanted) changed = remember_known_peer(list, a) || changed;
  return changed;
}

Status write_known_peers_file(const std::filesystem::path& path, const std::vector<std::string>& peers) {
  return write_file_atomically(path, known_peers_document(peers), 0644);
}

json::JsonValue build_topology_document(const api::NodeTopology& t, const std::optional<std::string>& public_host,
                                        uint16_t tcp_port, uint16_t webrtc_port, uint16_t quic_port) {
  api::AdvertisedAddrs adv = api::build_advertised_addrs(t, public_host, tcp_port, webrtc_port, quic_port);
  auto text_or_null = [](const std::optional<std::string>& v) -> json::JsonValue {
    if (v) return json::JsonValue(*v);
    return json::JsonValue(nullptr);
  };
  json::JsonValue listen = json::JsonValue::array();
  for (const std::string& a : adv.listen) listen.push_back(a);
  // JSON has no infinity or NaN, so a latency that is not finite is written as null.
  const double latency = static_cast<double>(t.latency_ms);
  // A given public host wins over the address in the record, even when the record has one.
  const std::optional<std::string>& api_addr = public_host ? public_host : t.public_api_addr;
  json::JsonValue doc = json::JsonValue::object();
  doc.set("capacity", t.capacity)
      .set("contribute", t.contribute)
      .set("kovra_peer_id", t.kovra_peer_id)
      .set("kovra_quic_multiaddr", text_or_null(adv.quic))
      .set("kovra_webrtc_multiaddr", text_or_null(adv.webrtc))
      .set("kovra_ws_multiaddr", text_or_null(adv.ws))
      .set("latency_ms", std::isfinite(latency) ? json::JsonValue(latency) : json::JsonValue(nullptr))
      .set("listen_addrs", std::move(listen))
      .set("load", t.load)
      .set("public_api", t.public_api)
      .set("public_api_addr", text_or_null(api_addr))
      .set("relay_server", t.relay_server);
  return doc;
}

Status write_topology_file(const std::filesystem::path& path, const json::JsonValue& document) {
  return write_file_atomically(path, document.to_compact(), 0644);
}

}  // namespace kovra::daemon
