/*
 * Passes the handlers' network calls on to the node's swarm and its protocol behaviours,
 * converting text to byte views and type-erased response channels back to concrete ones. It keeps
 * nothing but a reference to the node. Answers need a channel made by wrap() and report an error
 * for an empty one, while requests and queries hand back an id rather than a result.
 */
#include "main/swarm_network.h"

namespace kovra::daemon {

namespace {

Error closed_channel() { return Error("response channel is no longer open"); }

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap around for a suffix
  // longer than s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}


}  // namespace

bool names_invalid_host(const p2p::Multiaddr& address) {
  for (const auto& c : address.components()) {
    const std::string_view name = p2p::protocol_name(c.protocol);
    if (name != "dns" && name != "dns4" && name != "dns6" && name != "dnsaddr") continue;
    std::string host = c.value_text();
    // A fully qualified name may end in a dot: "Host.INVALID." becomes "host.invalid" after this
    // and the lowering below, and matches.
    if (!host.empty() && host.back() == '.') host.pop_back();
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The dot in the suffix keeps a name such as "notinvalid" from matching.
    if (host == "invalid" || ends_with(host, ".invalid")) return true;
  }
  return false;
}

Result<std::string> SwarmNetwork::publish(std::string_view topic, std::string_view data) {
  // The length travels with the pointer, so zero bytes in data are kept.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  return node_.behaviour.gossipsub.publish(std::string(topic), p2p::ByteView(bytes, data.size()));
}

Status SwarmNetwork::dial(const p2p::Multiaddr& address) {
  if (names_invalid_host(address)) return Error("host name under .invalid does not resolve");
  // Success means only that the dial has started, not that a connection exists.
  Result<p2p::ConnectionId> started = node_.swarm.dial(address);
  if (!started.ok()) return started.error();
  return ok_status();
}

std::vector<p2p::Multiaddr> SwarmNetwork::dialled_addresses(const p2p::PeerId& peer) const {
  std::vector<p2p::Multiaddr> out;
  for (const p2p::ConnectionInfo& c : node_.swarm.connections()) {
    // Connections the peer opened are skipped. Two dialled connections to one address give two
    // entries.
    if (c.peer == peer && c.endpoint.dialer) out.push_back(c.endpoint.address);
  }
  return out;
}

namespace {
// The view borrows the key's bytes and must not outlive them.
p2p::ByteView key_bytes(std::string_view key) {
  return p2p::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
}
}  // namespace

void SwarmNetwork::kademlia_add_address(const p2p::PeerId& peer, const p2p::Multiaddr& address) {
  (void)node_.behaviour.kademlia.add_address(peer, address);
}

Result<events::QueryId> SwarmNetwork::kademlia_bootstrap() { return node_.behaviour.kademlia.bootstrap(); }

Result<events::QueryId> SwarmNetwork::kademlia_start_providing(std::string_view key) {
  return node_.behaviour.kademlia.start_providing(key_bytes(key));
}

events::QueryId SwarmNetwork::kademlia_get_providers(std::string_view key) {
  return node_.behaviour.kademlia.get_providers(key_bytes(key));
}

events::ResponseChannel SwarmNetwork::wrap(std::shared_ptr<p2p::request_response::ResponseChannel> channel) {
  // The cast shares the control block, so the last handle still destroys the channel as its real
  // type.
  return std::static_pointer_cast<void>(std::move(channel));
}

p2p::request_response::ResponseChannel* SwarmNetwork::unwrap(const events::ResponseChannel& channel) {
  // Unchecked: the handle must come from wrap(). The pointer is borrowed and lasts only while a
  // handle does; an empty handle gives null.
  return static_cast<p2p::request_response::ResponseChannel*>(channel.get());
}

Status SwarmNetwork::answer_handshake(const events::ResponseChannel& channel, const wire::HandshakeMessage& response) {
  auto* c = unwrap(channel);
  if (c == nullptr) return closed_channel();
  return node_.behaviour.handshake.send_response(*c, response);
}

Status SwarmNetwork::answer_control(const events::ResponseChannel& channel, const std::string& response) {
  auto* c = unwrap(channel);
  if (c == nullptr) return closed_channel();
  return node_.behaviour.control.send_response(*c, response);
}

Status SwarmNetwork::answer_ledger_sync(const events::ResponseChannel& channel,
                                        const ledger::LedgerSyncResponse& response) {
  auto* c = unwrap(channel);
  if (c == nullptr) return closed_channel();
  return node_.behaviour.ledger_sync.send_response(*c, response);
}

events::RequestId SwarmNetwork::send_handshake(const p2p::PeerId& peer, const wire::HandshakeMessage& request) {
  return node_.behaviour.handshake.send_request(peer, request);
}

events::RequestId SwarmNetwork::send_ledger_sync(const p2p::PeerId& peer, const ledger::LedgerSyncRequest& request) {
  return node_.behaviour.ledger_sync.send_request(peer, request);
}

}  // namespace kovra::daemon
