/*
 * Routes datagrams through a table from connection id to raw pointer, while a second table, keyed
 * by that pointer, holds the owning references. A datagram with a known id goes straight to its
 * connection. Otherwise, while listening, a long header leads either to a version answer or to
 * admission, which checks the caps, then the token, then the Retry thresholds before it creates
 * anything. A hook on each connection keeps the routes in step with its ids, and pending inbound
 * handshakes are counted in total and by address until established or removed.
 */
#include "p2p/transport/quic/endpoint.h"

#include <gnutls/crypto.h>

namespace kovra::p2p::quic {

// The lifetime is read through tls_, since the parameter has already been moved from; this relies
// on tls_ being declared before retry_.
Endpoint::Endpoint(std::shared_ptr<TlsContext> tls, const udp::endpoint& local)
    : tls_(std::move(tls)), local_(local), retry_(tls_->config().retry_token_lifetime) {}

// The hook holds this and c as bare pointers, so it must not fire once the endpoint is gone;
// remove() clears it for a connection that is dropped.
Connection::CidHook Endpoint::hook_for(const Connection* c) {
  return [this, c](const std::string& cid, bool added) {
    if (added) {
      routes_[cid] = const_cast<Connection*>(c);
    } else {
      auto it = routes_.find(cid);
      // Erases only a route that still leads to c, so a late retirement cannot cut off another
      // connection now using the same id.
      if (it != routes_.end() && it->second == c) routes_.erase(it);
    }
  };
}

std::shared_ptr<Connection> Endpoint::receive(ByteView datagram, const udp::endpoint& from, Timestamp now,
                                              const Connection::Sink& sink) {
  ngtcp2_version_cid vc{};
  // A short header does not state the length of its destination id, so kCidLen has to match the
  // ids handed out here.
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLen);
  const bool long_header = !datagram.empty() && (datagram[0] & 0x80);
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return nullptr;
  if (rv == 0) {
    auto it = routes_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != routes_.end()) {
      auto c = conns_.at(it->second);
      c->receive(datagram, from, now);
      if (!pending_.empty() && c->is_established()) settle(c.get());
      return c;
    }
  }
  if (!listening_ || !long_header) return nullptr;
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION || vc.version != NGTCP2_PROTO_VER_V1) {
    // A client Initial needs at least 1200 bytes; smaller ones get no
    // answer, so we never amplify.
    if (datagram.size() < 1200) return nullptr;
    std::uint8_t buf[256];
    std::uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // The client's ids go back swapped: its source id becomes the destination of the answer.
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen,
                                                                vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) sink(ByteView(buf, static_cast<std::size_t>(n)), from);
    return nullptr;
  }
  return admit(datagram, from, now, sink);
}

std::shared_ptr<Connection> Endpoint::admit(ByteView datagram, const udp::endpoint& from, Timestamp now,
                                            const Connection::Sink& sink) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return nullptr;
  const Config& config = tls_->config();
  const std::size_t from_ip = pending_handshakes_from(from.address());
  // Full: dropped before any crypto, so a flood costs a header parse each.
  if (pending_.size() >= config.max_pending_handshakes || from_ip >= config.max_pending_handshakes_per_ip) {
    return nullptr;
  }
  std::optional<ngtcp2_cid> original_dcid;
  // A token of another form counts as none and takes the branch below. A valid Retry token passes
  // the Retry thresholds, but not the caps above: with retry_from at 2 and two handshakes pending,
  // a third client without a token gets a Retry.
  if (RetryTokens::carries_token(hd)) {
    original_dcid = retry_.verify(hd, from, now);
    if (!original_dcid) {
      if (auto refusal = retry_.refusal_for(hd); !refusal.empty()) sink(refusal, from);
      return nullptr;
    }
  } else if (pending_.size() >= config.retry_from || from_ip >= config.retry_per_ip_from) {
    // Smaller than the Initial it answers, so it amplifies nothing.
    if (auto retry = retry_.retry_for(hd, from, now); !retry.empty()) sink(retry, from);
    return nullptr;
  }
  auto accepted = Connection::accept(tls_, local_, from, datagram, now, original_dcid);
  if (!accepted.ok()) return nullptr;
  std::shared_ptr<Connection> c = std::move(accepted).value();
  for (const auto& cid : c->connection_ids()) routes_[cid] = c.get();
  // The ids that exist already are routed by hand above; the hook reports later changes, so it is
  // set before the first datagram is processed.
  c->set_cid_hook(hook_for(c.get()));
  conns_[c.get()] = c;
  // Counted before receive(), so that settle() finds the entry if the handshake completes at once.
  pending_.emplace(c.get(), from.address());
  pending_sources_.add(from.address());
  c->receive(datagram, from, now);
  if (c->is_established()) settle(c.get());
  accepted_.push_back(c);
  return c;
}

void Endpoint::settle(const Connection* c) {
  // Dialled or already settled connections are not found, which keeps each address count lowered
  // once per admission.
  auto it = pending_.find(c);
  if (it == pending_.end()) return;
  pending_sources_.remove(it->second);
  pending_.erase(it);
}

Result<std::shared_ptr<Connection>> Endpoint::connect(const udp::endpoint& remote,
                                                      std::optional<PeerId> expected_peer, Timestamp now) {
  auto made = Connection::connect(tls_, local_, remote, std::move(expected_peer), now);
  if (!made.ok()) return made.error();
  std::shared_ptr<Connection> c = std::move(made).value();
  for (const auto& cid : c->connection_ids()) routes_[cid] = c.get();
  c->set_cid_hook(hook_for(c.get()));
  conns_[c.get()] = c;
  return c;
}

std::vector<std::shared_ptr<Connection>> Endpoint::take_accepted() {
  std::vector<std::shared_ptr<Connection>> out;
  out.swap(accepted_);
  return out;
}

void Endpoint::remove(const Connection* c) {
  settle(c);
  for (auto it = routes_.begin(); it != routes_.end();) {
    it = it->second == c ? routes_.erase(it) : std::next(it);
  }
  auto it = conns_.find(c);
  if (it != conns_.end()) {
    // Others may still hold the connection; with its hook left in place, a new id would bring back
    // a route to it.
    it->second->set_cid_hook({});
    conns_.erase(it);
  }
}

}  // namespace kovra::p2p::quic
