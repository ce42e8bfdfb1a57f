#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "p2p/kad/closest_peers.h"
#include "p2p/kad/config.h"
#include "p2p/kad/event.h"
#include "p2p/kad/message.h"
#include "p2p/kad/record_store.h"
#include "p2p/kad/routing_table.h"
#include "p2p/swarm/behaviour.h"
#include "p2p/swarm/swarm.h"

namespace kovra::p2p::kad {

// The Kademlia DHT as a member of the swarm: a routing table of peers
// that serve the protocol, an in-memory record store, iterative queries
// and, in server mode, answers to other nodes' requests.
//
// Use: construct, add it to the swarm (swarm.add_behaviour), drain poll()
// from the event loop. Every call must be made on the swarm's executor.
class Kademlia : public Behaviour {
 public:
  using Event = kad::Event;

  // swarm must outlive this member.
  Kademlia(Swarm& swarm, Config config = {});
  ~Kademlia() override;
  Kademlia(const Kademlia&) = delete;
  Kademlia& operator=(const Kademlia&) = delete;

  std::optional<Event> poll() { return events_.poll(); }

  // Adds address (its /p2p/ suffix, if any, must name peer) for peer to
  // the routing table; the outcome is also reported as an event.
  RoutingUpdate add_address(const PeerId& peer, const Multiaddr& address);
  // Drops peer from the routing table.
  void remove_peer(const PeerId& peer);

  // Looks up our own id and then refreshes the farther buckets; fails at
  // once when the routing table is empty.
  Result<QueryId> bootstrap();
  // Stores us as a provider of key and announces that to the k peers
  // closest to it; fails at once when the record store refuses the key.
  Result<QueryId> start_providing(ByteView key);
  void stop_providing(ByteView key);
  // Looks for providers of key; each batch found is its own progress step.
  QueryId get_providers(ByteView key);
  // Looks for the k peers closest to key.
  QueryId get_closest_peers(ByteView key);
  // Reads a value record; the first value found ends the query.
  QueryId get_record(ByteView key);
  // Stores a record locally and on the k peers closest to its key.
  Result<QueryId> put_record(ByteView key, ByteView value);

  // nullopt: automatic (server once an external address is confirmed).
  void set_mode(std::optional<Mode> mode);
  Mode mode() const { return mode_; }
  // Tells the member that peers reach us at address (automatic mode turns
  // server), or that they no longer do.
  void add_confirmed_external_address(const Multiaddr& address);
  void remove_confirmed_external_address(const Multiaddr& address);

  const RoutingTable& routing_table() const { return table_; }
  const MemoryStore& store() const { return store_; }
  // Queries still running.
  std::size_t active_queries() const { return queries_.size(); }

  // Behaviour.
  std::vector<std::string> inbound_protocols() const override;
  void on_inbound_stream(const ConnectionInfo& conn, const std::string& protocol,
                         std::shared_ptr<AsyncStream> stream) override;
  void on_connection_established(const ConnectionInfo& conn) override;
  void on_connection_closed(const ConnectionInfo& conn) override;
  void on_dial_failure(const std::optional<PeerId>& peer, const std::string& error) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) const override;
  void on_external_address_confirmed(const Multiaddr& address) override { add_confirmed_external_address(address); }
  void on_external_address_expired(const Multiaddr& address) override { remove_confirmed_external_address(address); }

 private:
  enum class Kind { kBootstrap, kClosestPeers, kGetProviders, kStartProviding, kRepublishProvider,
                    kGetRecord, kPutRecord, kRepublishRecord };
  struct Query;

  QueryId start_query(Kind kind, Bytes key, Bytes target);
  ClosestPeers::Config lookup_config() const;
  void advance(QueryId id);
  void on_response(QueryId id, const PeerId& peer, Result<Message> response);
  void finish_lookup(QueryId id);
  void start_storing(QueryId id);
  void finish_storing(QueryId id);
  void time_out(QueryId id);
  void finish_query(QueryId id, QueryResult result);
  void report(Query& q, QueryResult result, bool last);
  Message request_for(const Query& q) const;
  bool next_bootstrap_lookup(Query& q);
  void learn(const std::vector<PeerInfo>& peers);
  // peer negotiated the protocol with us, in either direction.
  void on_protocol_confirmed(const PeerId& peer);
  std::vector<Multiaddr> known_addresses(const PeerId& peer) const;
  void on_routing_update(const PeerId& peer, const RoutingUpdate& u, const std::optional<Multiaddr>& address,
                         bool report_updates);
  void wake_connect_waiters(const PeerId& peer);
  void housekeeping(Instant now);
  void apply_mode(Mode m);
  Instant now() const;
  std::vector<Multiaddr> local_addresses() const;

  asio::awaitable<void> serve(std::shared_ptr<bool> alive, ConnectionInfo conn, std::shared_ptr<AsyncStream> stream);
  asio::awaitable<Result<Message>> exchange(std::shared_ptr<AsyncStream> stream, Message request, bool expect_answer);
  asio::awaitable<void> send_request(std::shared_ptr<bool> alive, QueryId id, PeerId peer, Message request, bool expect_answer);
  asio::awaitable<Status> connect(PeerId peer, std::chrono::steady_clock::time_point deadline);
  asio::awaitable<void> timer_loop(std::shared_ptr<bool> alive);

  Swarm& swarm_;
  Config config_;
  EventQueue<Event> events_;
  RoutingTable table_;
  MemoryStore store_;
  SourceRateLimiter inbound_limiter_;
  RateClock::time_point inbound_limiter_pruned_;
  std::optional<Mode> wanted_mode_;
  Mode mode_ = Mode::kClient;
  std::set<Multiaddr> external_addresses_;
  std::map<QueryId, std::unique_ptr<Query>> queries_;
  QueryId next_query_ = 1;
  // Addresses learnt from other nodes' answers, for peers not (yet) in the
  // table; bounded by forgetting the oldest.
  std::map<PeerId, std::vector<Multiaddr>> learnt_;
  std::deque<PeerId> learnt_order_;
  // Waiters for a connection to a peer, woken on connect or dial failure.
  std::multimap<PeerId, std::shared_ptr<asio::steady_timer>> connect_waiters_;
  std::map<PeerId, std::uint64_t> dial_failures_;
  std::set<PeerId> dialing_;
  Instant last_periodic_bootstrap_{0};
  std::optional<Instant> last_automatic_bootstrap_;
  bool automatic_bootstrap_wanted_ = false;
  Instant last_record_replication_{0};
  Instant last_record_publication_{0};
  Instant last_provider_publication_{0};
  std::chrono::steady_clock::time_point epoch_;
  std::shared_ptr<bool> alive_;
};

}  // namespace kovra::p2p::kad
