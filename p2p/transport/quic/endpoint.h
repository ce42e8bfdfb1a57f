#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/core/handshake_counts.h"
#include "p2p/transport/quic/connection.h"
#include "p2p/transport/quic/retry_tokens.h"

namespace kovra::p2p::quic {

// The QUIC connections of one UDP socket, without the socket: routes
// each datagram to its connection by destination connection id, opens a
// connection for a client's first Initial packet while listening, and
// answers other QUIC versions (draft 29 included) with a Version
// Negotiation offering v1 only. Inbound handshakes are admitted within
// the caps of the config, past its thresholds only after a Retry round
// trip (see Config).
class Endpoint {
 public:
  Endpoint(std::shared_ptr<TlsContext> tls, const udp::endpoint& local);
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  void set_listening(bool on) { listening_ = on; }
  bool listening() const { return listening_; }
  const udp::endpoint& local() const { return local_; }

  // A datagram arrived from from. Returns the connection it went to (a
  // new one when it opened one; see take_accepted), or null. sink takes
  // the answers that belong to no connection.
  std::shared_ptr<Connection> receive(ByteView datagram, const udp::endpoint& from, Timestamp now,
                                      const Connection::Sink& sink);
  Result<std::shared_ptr<Connection>> connect(const udp::endpoint& remote, std::optional<PeerId> expected_peer,
                                              Timestamp now);
  // Connections opened by clients since the last call.
  std::vector<std::shared_ptr<Connection>> take_accepted();
  // Forgets c: its packets are no longer routed.
  void remove(const Connection* c);
  std::size_t size() const { return conns_.size(); }
  // Inbound connections whose handshake has not finished, in all and from
  // one address. A connection stops counting once established or removed.
  std::size_t pending_handshakes() const { return pending_.size(); }
  std::size_t pending_handshakes_from(const boost::asio::ip::address& a) const { return pending_sources_.from(a); }

 private:
  Connection::CidHook hook_for(const Connection* c);
  // A client's first Initial: opens its connection, or answers with a
  // Retry or a refusal, or drops it, making no state in those cases.
  std::shared_ptr<Connection> admit(ByteView datagram, const udp::endpoint& from, Timestamp now,
                                    const Connection::Sink& sink);
  // c no longer counts as pending.
  void settle(const Connection* c);

  std::shared_ptr<TlsContext> tls_;
  udp::endpoint local_;
  bool listening_ = false;
  std::unordered_map<std::string, Connection*> routes_;
  std::unordered_map<const Connection*, std::shared_ptr<Connection>> conns_;
  std::vector<std::shared_ptr<Connection>> accepted_;
  RetryTokens retry_;
  std::unordered_map<const Connection*, boost::asio::ip::address> pending_;
  HandshakeCounts pending_sources_;
};

}  // namespace kovra::p2p::quic
