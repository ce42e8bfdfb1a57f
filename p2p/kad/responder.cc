/*
 * Turns one decoded request into an Answer, which pairs the reply, if there is one, with an event
 * telling what was done. Lookups read the routing table and the store; announcements and puts
 * write to the store through the reference in ResponderState. Refusals go through refuse, which
 * sends no reply and puts the reason in the event.
 */
#include "p2p/kad/responder.h"

namespace kovra::p2p::kad {

std::vector<PeerInfo> closer_peers(const RoutingTable& table, ByteView key, std::size_t k, const PeerId& except) {
  std::vector<PeerInfo> out;
  // One entry more than needed is requested, since except may be among them: for k = 20, 21 are
  // read, and if except is absent the last one is skipped.
  for (const RoutingEntry* e : table.closest(Key::from_bytes(key), k + 1)) {
    if (e->peer == except || out.size() >= k) continue;
    out.push_back(PeerInfo{e->peer, e->addresses,
                           e->connected ? ConnectionType::kConnected : ConnectionType::kNotConnected});
  }
  return out;
}

namespace {

Answer refuse(InboundRequest r, std::string why) {
  r.error = std::move(why);
  return Answer{std::nullopt, std::move(r)};
}

// Leaves out the farthest providers, then the farthest closer peers, until
// the answer fits in one packet.
void fit(Message& reply, std::size_t max_packet_bytes) {
  // Both lists are ordered closest first, so pop_back drops the farthest. The whole frame is
  // encoded again each round, so its length prefix counts too, and the loop ends once both lists
  // are empty.
  while (encode_frame(reply).size() > max_packet_bytes) {
    if (!reply.provider_peers.empty()) reply.provider_peers.pop_back();
    else if (!reply.closer_peers.empty()) reply.closer_peers.pop_back();
    else return;
  }
}

}  // namespace

Answer answer_request(ResponderState s, const PeerId& from, const Message& request, Instant now) {
  InboundRequest event{from, request.type, request.key, 0, 0, false, {}};
  Message reply;
  reply.type = request.type;
  reply.key = request.key;
  switch (request.type) {
    case MessageType::kPing:
      return Answer{reply, event};
    case MessageType::kFindNode:
      reply.closer_peers = closer_peers(s.table, request.key, s.k, from);
      fit(reply, s.max_packet_bytes);
      // Counted after fit, so the event reports the peers really sent.
      event.closer_peers = reply.closer_peers.size();
      return Answer{reply, event};
    case MessageType::kGetProviders: {
      for (const auto& p : s.store.providers(request.key)) {
        // Expired records stay in the store until remove_expired runs, so they are filtered here.
        if (p.expires <= now) continue;
        // For our own record the current local addresses are sent, not those stored when it was
        // added.
        const auto& addrs = p.provider == s.local ? s.local_addresses : p.addresses;
        reply.provider_peers.push_back(PeerInfo{p.provider, addrs, ConnectionType::kNotConnected});
      }
      reply.closer_peers = closer_peers(s.table, request.key, s.k, from);
      fit(reply, s.max_packet_bytes);
      event.closer_peers = reply.closer_peers.size();
      event.provider_peers = reply.provider_peers.size();
      return Answer{reply, event};
    }
    case MessageType::kAddProvider: {
      if (request.key.empty()) return refuse(event, "ADD_PROVIDER without a key");
      bool taken = false;
      for (const auto& p : request.provider_peers) {
        // Only the sender may announce itself; anything else would let one
        // peer point the network at a victim.
        if (p.id != from || p.addresses.empty()) continue;
        // The lifetime comes from our own provider_ttl. If the sender is listed twice, the later
        // entry replaces the earlier one, so one provider is reported.
        auto st = s.store.add_provider(ProviderRecord{request.key, from, p.addresses, now + s.provider_ttl});
        if (!st.ok()) return refuse(event, st.error().message());
        taken = true;
      }
      if (!taken) return refuse(event, "ADD_PROVIDER names no address of its sender");
      event.provider_peers = 1;
      return Answer{std::nullopt, event};
    }
    case MessageType::kGetValue: {
      // A record that has expired but is still stored is treated as absent; the closer peers are
      // sent either way.
      if (const StoredRecord* r = s.store.get(request.key); r && r->expires > now) {
        reply.record = Record{r->key, r->value, {}};
        event.record_found = true;
      }
      reply.closer_peers = closer_peers(s.table, request.key, s.k, from);
      event.closer_peers = reply.closer_peers.size();
      return Answer{reply, event};
    }
    case MessageType::kPutValue: {
      if (!request.record) return refuse(event, "PUT_VALUE without a record");
      if (request.record->key != request.key) return refuse(event, "PUT_VALUE record key differs from the message key");
      // No publisher is set, as the record comes from another peer, and it expires by our clock
      // and record_ttl.
      auto st = s.store.put(StoredRecord{request.key, request.record->value, std::nullopt, now + s.record_ttl});
      if (!st.ok()) return refuse(event, st.error().message());
      event.record_found = true;
      // The request itself is sent back as the confirmation.
      return Answer{request, event};
    }
  }
  // Reached when the type matches none of the cases above.
  return refuse(event, "unknown request");
}

}  // namespace kovra::p2p::kad
