/*
 * Renders query results and events as single lines of text for logs. Each to_string visits its
 * variant with a function object that has one overload per alternative, so a new alternative does
 * not compile until it gets a rendering here. An event that carries a query result calls the other
 * to_string for the nested part.
 */
#include "p2p/kad/event.h"

#include <sstream>

#include "core/hex.h"

namespace kovra::p2p::kad {

namespace {

// Keys are arbitrary bytes, so hex keeps the log line printable.
std::string key_text(const Bytes& key) { return kovra::hex_encode(key); }

std::string peers_text(const std::vector<PeerId>& peers) {
  std::string out = "[";
  // The separator goes before each entry but the first, so an empty list gives "[]".
  for (std::size_t i = 0; i < peers.size(); ++i) out += (i ? ", " : "") + peers[i].to_base58();
  return out + "]";
}

// An empty string is how results say success: "" becomes Ok and "query timed out" becomes
// Err(query timed out).
std::string error_text(const std::string& e) { return e.empty() ? "Ok" : "Err(" + e + ")"; }

std::string type_name(MessageType t) {
  switch (t) {
    case MessageType::kPutValue: return "PutRecord";
    case MessageType::kGetValue: return "GetRecord";
    case MessageType::kAddProvider: return "AddProvider";
    case MessageType::kGetProviders: return "GetProvider";
    case MessageType::kFindNode: return "FindNode";
    case MessageType::kPing: return "Ping";
  }
  // Reached for a value outside the enumerators. The switch has no default label, so compilers
  // that warn about unhandled enumerators point here when a message type is added.
  return "Unknown";
}

struct ResultText {
  std::string operator()(const result::Bootstrap& r) const {
    // The details follow success and failure alike, as in "Bootstrap(Ok { peer: none,
    // num_remaining: 0 })".
    return "Bootstrap(" + error_text(r.error) + " { peer: " + (r.peer ? r.peer->to_base58() : "none") +
           ", num_remaining: " + std::to_string(r.remaining) + " })";
  }
  std::string operator()(const result::GetClosestPeers& r) const {
    return "GetClosestPeers(" + error_text(r.error) + " { key: " + key_text(r.key) + ", peers: " + peers_text(r.peers) +
           " })";
  }
  std::string operator()(const result::GetProviders& r) const {
    if (!r.error.empty()) return "GetProviders(Err(" + r.error + ") { key: " + key_text(r.key) + " })";
    // The error was ruled out above, so an empty list here is the normal end of a lookup whose
    // providers, if there were some, went out in earlier steps.
    if (r.providers.empty()) return "GetProviders(Ok(FinishedWithNoAdditionalRecord))";
    return "GetProviders(Ok(FoundProviders { key: " + key_text(r.key) + ", providers: " + peers_text(r.providers) +
           " }))";
  }
  std::string operator()(const result::StartProviding& r) const {
    return "StartProviding(" + error_text(r.error) + " { key: " + key_text(r.key) + " })";
  }
  std::string operator()(const result::RepublishProvider& r) const {
    return "RepublishProvider(" + error_text(r.error) + " { key: " + key_text(r.key) + " })";
  }
  std::string operator()(const result::GetRecord& r) const {
    // Tells whether a value came back but does not print it, as a record can be large and need not
    // be text.
    return "GetRecord(" + error_text(r.error) + " { key: " + key_text(r.key) +
           ", found: " + (r.value ? "true" : "false") + " })";
  }
  std::string operator()(const result::PutRecord& r) const {
    return "PutRecord(" + error_text(r.error) + " { key: " + key_text(r.key) +
           ", stored_at: " + std::to_string(r.stored_at) + " })";
  }
  std::string operator()(const result::RepublishRecord& r) const {
    return "RepublishRecord(" + error_text(r.error) + " { key: " + key_text(r.key) +
           ", stored_at: " + std::to_string(r.stored_at) + " })";
  }
};

struct EventText {
  std::string operator()(const events::OutboundQueryProgressed& e) const {
    // The second and final report of a query ends in "step: 2 (last)".
    return "OutboundQueryProgressed { id: " + std::to_string(e.id) + ", result: " + to_string(e.result) +
           ", step: " + std::to_string(e.step.count) + (e.step.last ? " (last)" : "") + " }";
  }
  std::string operator()(const events::RoutingUpdated& e) const {
    std::string out = "RoutingUpdated { peer: " + e.peer.to_base58() + ", is_new_peer: " +
                      (e.is_new_peer ? "true" : "false") + ", addresses: [";
    for (std::size_t i = 0; i < e.addresses.size(); ++i) out += (i ? ", " : "") + e.addresses[i].to_string();
    out += "], bucket: " + std::to_string(e.bucket);
    // Left out unless the insertion evicted somebody.
    if (e.old_peer) out += ", old_peer: " + e.old_peer->to_base58();
    return out + " }";
  }
  std::string operator()(const events::UnroutablePeer& e) const {
    return "UnroutablePeer { peer: " + e.peer.to_base58() + " }";
  }
  std::string operator()(const events::PendingRoutablePeer& e) const {
    return "PendingRoutablePeer { peer: " + e.peer.to_base58() + ", address: " + e.address.to_string() + " }";
  }
  std::string operator()(const events::InboundRequestServed& e) const {
    std::string out = "InboundRequest { request: " + type_name(e.request.type) + ", from: " +
                      e.request.from.to_base58() + ", closer_peers: " + std::to_string(e.request.closer_peers) +
                      ", provider_peers: " + std::to_string(e.request.provider_peers);
    // A request served without trouble has no error part at all.
    if (!e.request.error.empty()) out += ", error: " + e.request.error;
    return out + " }";
  }
  std::string operator()(const events::ModeChanged& e) const {
    return std::string("ModeChanged { new_mode: ") + (e.mode == Mode::kServer ? "Server" : "Client") + " }";
  }
};

}  // namespace

std::string to_string(const QueryResult& r) { return std::visit(ResultText{}, r); }
std::string to_string(const Event& e) { return std::visit(EventText{}, e); }

}  // namespace kovra::p2p::kad
