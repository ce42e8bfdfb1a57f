/*
 * Runs a Kademlia DHT node on top of a Swarm: it starts queries, serves other peers' requests and
 * keeps the routing table and the record store up to date. A query sits in queries_ under its id;
 * advance() draws peers from its lookup and spawns send_request(), whose outcome returns through
 * on_response() and advances the query again until finish_query() removes it and pushes the last
 * event. Coroutines and posted handlers hold a copy of alive_ and check it after each wait, before
 * touching members. A timer drives housekeeping() for deadlines, expiry, bootstraps and
 * republication.
 */
#include "p2p/kad/kademlia.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "p2p/core/multihash.h"
#include "p2p/core/source_address.h"
#include "p2p/kad/responder.h"
#include "p2p/core/deadline.h"

namespace kovra::p2p::kad {

namespace {

// Bounds learnt_, which other peers' answers and announcements fill; past it the peer learnt first
// is dropped.
constexpr std::size_t kMaxLearntPeers = 4096;
// Of each learnt peer: the most recent addresses, each of a length that
// real addresses have.
constexpr std::size_t kMaxLearntAddresses = 16;
constexpr std::size_t kMaxLearntAddressBytes = 256;
// With the lookup of our own id, a bootstrap is at most 17 lookups.
constexpr std::size_t kMaxBootstrapRefreshes = 16;
// Deadlines are noticed on these ticks, so a query may outlive its own by about this long.
constexpr auto kHousekeepingInterval = std::chrono::milliseconds(100);

// Puts a failure in ec instead of throwing, so a cancelled timer just resumes the coroutine.
auto with_ec(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

std::vector<PeerId> ids_of(const std::vector<const RoutingEntry*>& entries) {
  std::vector<PeerId> out;
  for (const auto* e : entries) out.push_back(e->peer);
  return out;
}

// A random id that lands in bucket `index` of local, if one turns up in a
// few tries; far buckets are large, so this finds one for them quickly.
std::optional<PeerId> random_peer_in_bucket(const Key& local, std::size_t index) {
  // Bucket 255 covers half of the id space, 254 a quarter, and so on down to 1 in 64 for bucket
  // 250. Nearer buckets are therefore hit less and less often within 64 tries, and the caller must
  // accept nullopt.
  for (int attempt = 0; attempt < 64; ++attempt) {
    Bytes digest(32);
    RAND_bytes(digest.data(), static_cast<int>(digest.size()));
    auto id = PeerId::from_bytes(Multihash{Multihash::kSha256, digest}.encode());
    if (!id.ok()) continue;
    if (local.distance(Key::from_peer(*id)).bucket_index() == index) return *id;
  }
  return std::nullopt;
}

}  // namespace

// State of one query, held from start_query() to finish_query(). Since a query can end inside a
// nested call, code that goes on after such a call looks it up again by id.
struct Kademlia::Query {
  QueryId id = 0;
  Kind kind = Kind::kClosestPeers;
  Bytes key;     // what the caller asked about
  Bytes target;  // what the current lookup searches for
  // A bootstrap replaces this for each of its lookups; other kinds keep the one they started with.
  ClosestPeers lookup;
  Instant deadline{0};
  std::uint32_t steps = 0;
  // Filled from the local store and from answers, so that a provider is reported once per query.
  std::set<PeerId> providers_seen;
  std::optional<Bytes> value;     // the record to store, for puts
  std::vector<PeerId> refreshes;  // bootstrap lookups still to run
  std::optional<PeerId> current;  // the bootstrap lookup running now
  // Second phase of providing and putting: the record goes to the
  // closest peers found.
  bool storing = false;
  std::size_t store_outstanding = 0;
  std::size_t stored = 0;
};

Kademlia::Kademlia(Swarm& swarm, Config config)
    : swarm_(swarm),
      config_(std::move(config)),
      events_(swarm.waker()),
      table_(swarm.local_peer_id(), config_.k, config_.pending_entry_timeout),
      store_(swarm.local_peer_id(), config_.store),
      inbound_limiter_(config_.inbound_rates),
      inbound_limiter_pruned_(RateClock::now()),
      wanted_mode_(config_.mode),
      epoch_(std::chrono::steady_clock::now()),
      alive_(std::make_shared<bool>(true)) {
  // In automatic mode no external address is confirmed yet, so the node begins as a client.
  mode_ = wanted_mode_.value_or(Mode::kClient);
  const Instant t = now();
  // Counting from construction puts the first periodic run of each job one full interval after the
  // start.
  last_periodic_bootstrap_ = t;
  last_record_replication_ = t;
  last_record_publication_ = t;
  last_provider_publication_ = t;
  asio::co_spawn(swarm_.executor(), timer_loop(alive_), asio::detached);
}

Kademlia::~Kademlia() {
  *alive_ = false;
  // Cancelling only queues the waiters' handlers. They resume after the flag is cleared, find it
  // false and return without touching this object.
  for (auto& [peer, timer] : connect_waiters_) timer->cancel();
}

Instant Kademlia::now() const {
  // Time since construction plus a fixed offset, which keeps it above the Instant{0} that unset
  // time fields hold.
  return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now() - epoch_) + Instant(1000);
}

std::vector<Multiaddr> Kademlia::local_addresses() const {
  std::vector<Multiaddr> out = swarm_.listen_addresses();
  for (const auto& a : external_addresses_) {
    // An external address can also be a listen address; it is then listed once, in its place among
    // the listen addresses.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

// ---- routing table --------------------------------------------------------

void Kademlia::on_routing_update(const PeerId& peer, const RoutingUpdate& u, const std::optional<Multiaddr>& address,
                                 bool report_updates) {
  if (auto* ins = std::get_if<routing_update::Inserted>(&u)) {
    const RoutingEntry* e = table_.find(peer);
    events_.push(events::RoutingUpdated{peer, true, e ? e->addresses : std::vector<Multiaddr>{}, ins->bucket,
                                        ins->old_peer});
    // Only sets a flag; housekeeping() starts the bootstrap, so a burst of new peers leads to one
    // run. With k = 20, the insertion that makes 19 peers sets it and the one that makes 20 does
    // not.
    if (table_.size() < config_.k) automatic_bootstrap_wanted_ = true;
  } else if (auto* upd = std::get_if<routing_update::Updated>(&u)) {
    // on_protocol_confirmed() passes false because it runs for each stream that opens, and an
    // event for each would swamp the queue.
    if (!report_updates) return;
    const RoutingEntry* e = table_.find(peer);
    events_.push(events::RoutingUpdated{peer, false, e ? e->addresses : std::vector<Multiaddr>{}, upd->bucket,
                                        std::nullopt});
  } else if (std::holds_alternative<routing_update::Pending>(u)) {
    if (address) events_.push(events::PendingRoutablePeer{peer, *address});
  } else if (!address) {
    // The outcomes not handled above end here. With an address they pass silently, as
    // add_address() returns the outcome to its caller anyway.
    events_.push(events::UnroutablePeer{peer});
  }
}

RoutingUpdate Kademlia::add_address(const PeerId& peer, const Multiaddr& address) {
  // An address that names no peer is accepted; one that names a different peer is not.
  if (auto id = address.peer_id(); id && *id != peer) return routing_update::Refused{};
  if (peer == swarm_.local_peer_id()) return routing_update::Refused{};
  Multiaddr plain = address.without_peer_id();
  // A peer the node could never dial would only fail every lookup.
  if (!swarm_.can_dial(plain)) return routing_update::Refused{};
  const auto u = table_.update(peer, plain, swarm_.is_connected(peer), now());
  on_routing_update(peer, u, plain, true);
  return u;
}

// Takes the peer out of the table alone: addresses in learnt_ stay, and known_addresses() still
// returns them.
void Kademlia::remove_peer(const PeerId& peer) { table_.remove(peer); }

void Kademlia::on_protocol_confirmed(const PeerId& peer) {
  if (peer == swarm_.local_peer_id()) return;
  // Only an address the peer can be dialled at goes into the table: the
  // one we dialled it at, else one it announced (identify) or we were
  // given. The remote end of a connection it dialled is its ephemeral
  // source port, where nobody can reach it.
  std::optional<Multiaddr> address;
  for (const auto& c : swarm_.connections()) {
    if (c.peer == peer && c.endpoint.dialer) {
      address = c.endpoint.address.without_peer_id();
      break;
    }
  }
  if (!address) {
    for (const auto& a : swarm_.addresses_of_peer(peer)) {
      // An address naming another peer would lead the dial to the wrong node.
      if (auto id = a.peer_id(); id && *id != peer) continue;
      if (!swarm_.can_dial(a)) continue;
      address = a.without_peer_id();
      break;
    }
  }
  on_routing_update(peer, table_.update(peer, address, swarm_.is_connected(peer), now()), address, false);
}

std::vector<Multiaddr> Kademlia::known_addresses(const PeerId& peer) const {
  std::vector<Multiaddr> out;
  // The table's addresses come first, followed by those that other peers passed on and the table
  // lacks.
  if (const RoutingEntry* e = table_.find(peer)) out = e->addresses;
  if (auto it = learnt_.find(peer); it != learnt_.end()) {
    for (const auto& a : it->second) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

std::vector<Multiaddr> Kademlia::addresses_of_peer(const PeerId& peer) const { return known_addresses(peer); }

void Kademlia::learn(const std::vector<PeerInfo>& peers) {
  for (const auto& p : peers) {
    if (p.id == swarm_.local_peer_id()) continue;
    const bool dialable = std::any_of(p.addresses.begin(), p.addresses.end(),
                                      [&](const Multiaddr& a) { return swarm_.can_dial(a); });
    // Peers without a dialable address take no slot, so they cannot push out useful ones.
    if (!dialable) continue;
    auto [it, fresh] = learnt_.try_emplace(p.id);
    if (fresh) {
      learnt_order_.push_back(p.id);
      // The one dropped is the oldest, never the peer just added, whose entry is filled below.
      // Hearing of a known peer again does not renew its place in this order.
      if (learnt_order_.size() > kMaxLearntPeers) {
        learnt_.erase(learnt_order_.front());
        learnt_order_.pop_front();
      }
    }
    for (const auto& a : p.addresses) {
      Multiaddr plain = a.without_peer_id();
      if (!swarm_.can_dial(plain) || plain.to_bytes().size() > kMaxLearntAddressBytes) continue;
      auto& known = it->second;
      if (std::find(known.begin(), known.end(), plain) != known.end()) continue;
      // Makes room at the front: a 17th address pushes out the one learnt first.
      if (known.size() >= kMaxLearntAddresses) known.erase(known.begin());
      known.push_back(std::move(plain));
    }
  }
}

// ---- connections ----------------------------------------------------------

void Kademlia::wake_connect_waiters(const PeerId& peer) {
  auto [from, to] = connect_waiters_.equal_range(peer);
  // Entries are not erased here: each waiter in connect() removes its own when it resumes.
  for (auto it = from; it != to; ++it) it->second->cancel();
}

void Kademlia::on_connection_established(const ConnectionInfo& conn) {
  dialing_.erase(conn.peer);
  // Updates peers already in the table. A new peer gets in through on_protocol_confirmed(), once
  // it is known to speak the protocol, as a connection alone does not show that.
  if (table_.find(conn.peer)) {
    std::optional<Multiaddr> address;
    if (conn.endpoint.dialer) address = conn.endpoint.address.without_peer_id();
    table_.update(conn.peer, address, true, now());
  }
  wake_connect_waiters(conn.peer);
}

void Kademlia::on_connection_closed(const ConnectionInfo& conn) {
  // A peer can have several connections, and counts as disconnected when the last one closes.
  if (!swarm_.is_connected(conn.peer)) table_.set_disconnected(conn.peer);
}

void Kademlia::on_dial_failure(const std::optional<PeerId>& peer, const std::string&) {
  if (!peer) return;
  dialing_.erase(*peer);
  // A counter instead of a flag lets each waiter in connect() compare with the value it began
  // with, so an old failure does not end a new attempt.
  ++dial_failures_[*peer];
  wake_connect_waiters(*peer);
}

asio::awaitable<Status> Kademlia::connect(PeerId peer, std::chrono::steady_clock::time_point deadline) {
  // Copied into the coroutine because the member itself may be gone after a wait.
  auto alive = alive_;
  if (swarm_.is_connected(peer)) co_return ok_status();
  const std::uint64_t failures = dial_failures_[peer];
  // Requests that want the same peer at the same time share one dial and wait for it together.
  if (!dialing_.count(peer)) {
    auto st = swarm_.dial_peer(peer, {});
    if (!st.ok()) co_return st;
    dialing_.insert(peer);
  }
  // The timer ends on a connection, a failed dial or the deadline alike, so each turn checks the
  // state again to learn which it was.
  while (!swarm_.is_connected(peer)) {
    if (dial_failures_[peer] != failures) co_return Error("could not dial " + peer.to_base58());
    if (std::chrono::steady_clock::now() >= deadline) co_return Error("dialling " + peer.to_base58() + " timed out");
    auto timer = std::make_shared<asio::steady_timer>(swarm_.executor(), deadline);
    auto entry = connect_waiters_.emplace(peer, timer);
    boost::system::error_code ec;
    co_await timer->async_wait(with_ec(ec));
    // This must come before the erase, since the map the entry belongs to dies with the object.
    if (!*alive) co_return Error("DHT member gone");
    connect_waiters_.erase(entry);
  }
  dial_failures_.erase(peer);
  co_return ok_status();
}

// ---- requests -------------------------------------------------------------

asio::awaitable<Result<Message>> Kademlia::exchange(std::shared_ptr<AsyncStream> stream, Message request,
                                                    bool expect_answer) {
  auto alive = alive_;
  // A local of the coroutine, so the bytes outlive the suspended write.
  const Bytes frame = encode_frame(request);
  Status st = co_await stream->write_all(frame);
  if (!*alive) co_return Error("DHT member gone");
  if (!st.ok()) co_return st.error();
  if (!expect_answer) {
    // Nothing comes back for a provider announcement.
    st = co_await stream->close_write();
    if (!st.ok()) co_return st.error();
    // The empty message just stands for success; the storing phase looks at ok() and not at the
    // content.
    co_return Message{};
  }
  // There is no time limit here: the Deadline in send_request() resets the stream, which ends a
  // pending read or write.
  auto body = co_await read_length_prefixed(*stream, config_.max_packet_bytes);
  if (!*alive) co_return Error("DHT member gone");
  if (!body.ok()) co_return body.error();
  auto answer = decode_message(*body);
  if (!answer.ok()) co_return answer.error();
  // An answer carries the type of its request, so another type means the peer did not answer what
  // was asked.
  if (answer->type != request.type) co_return Error("answer of another message type");
  co_return answer;
}

asio::awaitable<void> Kademlia::send_request(std::shared_ptr<bool> alive, QueryId id, PeerId peer, Message request,
                                            bool expect_answer) {
  if (!*alive) co_return;
  // One time-out covers dialling, opening the stream and the exchange together, so a slow dial
  // leaves less time for the answer.
  const auto deadline = std::chrono::steady_clock::now() + config_.stream_timeout;
  // The Deadline is set up before there is a stream, so its callback reads this shared slot. While
  // the slot is empty, nothing is reset.
  auto current = std::make_shared<std::shared_ptr<AsyncStream>>();
  Result<Message> outcome = Error("request not sent");
  {
    Deadline limit(swarm_.executor(), config_.stream_timeout, [current] {
      if (*current) (*current)->reset();
    });
    Status connected = co_await connect(peer, deadline);
    if (!*alive) co_return;
    if (connected.ok()) {
      std::vector<std::string> protocols{config_.protocol};
      auto opened = co_await swarm_.open_stream(peer, std::move(protocols));
      if (!*alive) co_return;
      if (opened.ok()) {
        *current = opened->stream;
        // An opened stream proves that the peer serves the protocol, which earns it a place in the
        // table even if this request fails later.
        on_protocol_confirmed(peer);
        outcome = co_await exchange(opened->stream, std::move(request), expect_answer);
        if (!*alive) co_return;
      } else {
        outcome = opened.error();
      }
    } else {
      outcome = connected.error();
    }
  }
  if (*current) (*current)->reset();
  // A request that could not connect, open a stream or get its answer reports here as well, so a
  // lookup need not wait for peer_timeout to give up on such a peer.
  on_response(id, peer, std::move(outcome));
}

Message Kademlia::request_for(const Query& q) const {
  Message m;
  // The target and not the key: in a bootstrap they differ as soon as the random ids are looked
  // up.
  m.key = q.target;
  switch (q.kind) {
    case Kind::kGetProviders:
      m.type = MessageType::kGetProviders;
      break;
    case Kind::kGetRecord:
      m.type = MessageType::kGetValue;
      break;
    default:
      // Providing and putting land here too, as they first have to find the closest peers.
      m.type = MessageType::kFindNode;
      break;
  }
  return m;
}

// ---- queries --------------------------------------------------------------

ClosestPeers::Config Kademlia::lookup_config() const {
  // A lookup stops waiting for a peer after the same time that the request itself is allowed.
  return ClosestPeers::Config{config_.k, config_.alpha, config_.stream_timeout};
}

QueryId Kademlia::start_query(Kind kind, Bytes key, Bytes target) {
  const QueryId id = next_query_++;
  // Computed first because target is moved into the query below. The seeds are the k table entries
  // closest to it; with an empty table there are none, and the lookup is done at its first step.
  const Key t = Key::from_bytes(target);
  auto q = std::unique_ptr<Query>(new Query{id, kind, std::move(key), std::move(target),
                                            ClosestPeers(t, ids_of(table_.closest(t, config_.k)), lookup_config()),
                                            now() + config_.query_timeout, 0, {}, std::nullopt, {}, std::nullopt,
                                            false, 0, 0});
  queries_[id] = std::move(q);
  // Advance once the caller has the id, so that even a query that ends at
  // once reports after it.
  asio::post(swarm_.executor(), [this, id, alive = alive_] {
    if (*alive) advance(id);
  });
  return id;
}

void Kademlia::advance(QueryId id) {
  auto it = queries_.find(id);
  if (it == queries_.end()) return;
  Query& q = *it->second;
  // The lookup phase is over, so calls from housekeeping() must not restart it.
  if (q.storing) return;
  std::vector<PeerId> asks;
  bool done = false;
  // Takes requests until the lookup says Wait or Done. They are gathered before the first one is
  // sent, since sending can change the query.
  for (;;) {
    auto step = q.lookup.next(now());
    if (auto* ask = std::get_if<ClosestPeers::Ask>(&step)) {
      asks.push_back(ask->peer);
      continue;
    }
    done = std::holds_alternative<ClosestPeers::Done>(step);
    break;
  }
  // A request can fail before its coroutine first waits (a peer with no
  // address to dial) and so re-enter advance, which may end the query:
  // nothing of q is touched once the first request is under way.
  const Message request = request_for(q);
  for (const PeerId& peer : asks) {
    asio::co_spawn(swarm_.executor(), send_request(alive_, id, peer, request, true), asio::detached);
  }
  // Goes by id, so nothing happens if a request above has already ended the query.
  if (done) finish_lookup(id);
}

void Kademlia::on_response(QueryId id, const PeerId& peer, Result<Message> response) {
  auto it = queries_.find(id);
  // An answer that arrives after its query has ended is dropped, and its addresses are not learnt.
  if (it == queries_.end()) return;
  Query& q = *it->second;
  if (q.storing) {
    if (response.ok()) ++q.stored;
    if (--q.store_outstanding == 0) finish_storing(id);
    return;
  }
  if (!response.ok()) {
    q.lookup.on_failure(peer);
    advance(id);
    return;
  }
  // Comes before advance(), which may ask these peers at once and needs their addresses to dial
  // them.
  learn(response->closer_peers);
  learn(response->provider_peers);
  std::vector<PeerId> closer;
  for (const auto& p : response->closer_peers) {
    // Other peers may well name us as close to the target, and the node must not ask itself.
    if (p.id != swarm_.local_peer_id()) closer.push_back(p.id);
  }
  q.lookup.on_success(peer, closer);

  if (q.kind == Kind::kGetProviders) {
    std::vector<PeerId> fresh;
    for (const auto& p : response->provider_peers) {
      if (q.providers_seen.insert(p.id).second) fresh.push_back(p.id);
    }
    // Sent as soon as they are known, without ending the query: the lookup goes on to peers that
    // may know more providers.
    if (!fresh.empty()) report(q, result::GetProviders{q.key, std::move(fresh), {}}, false);
  } else if (q.kind == Kind::kGetRecord && response->record && response->record->key == q.key) {
    // The first record under the right key ends the query, and no further peers are asked. This
    // destroys q, hence the return ahead of advance(). A record under another key is ignored and
    // its closer peers are used as usual.
    finish_query(id, result::GetRecord{q.key, response->record->value, peer, {}});
    return;
  }
  advance(id);
}

void Kademlia::report(Query& q, QueryResult result, bool last) {
  // Incremented first, so the first report is step 1.
  ++q.steps;
  events_.push(events::OutboundQueryProgressed{q.id, std::move(result), ProgressStep{q.steps, last}});
}

void Kademlia::finish_query(QueryId id, QueryResult result) {
  auto it = queries_.find(id);
  if (it == queries_.end()) return;
  // Moved out so that the query lives through its last report while its id is already unknown to
  // others. The result is taken by value because callers build it from parts of this same query.
  std::unique_ptr<Query> q = std::move(it->second);
  queries_.erase(it);
  report(*q, std::move(result), true);
}

bool Kademlia::next_bootstrap_lookup(Query& q) {
  if (q.refreshes.empty()) return false;
  // Takes from the back: if ids for buckets 255, 254 and 253 were pushed in that order, 253 is
  // looked up first.
  q.current = q.refreshes.back();
  q.refreshes.pop_back();
  q.target = q.current->bytes();
  const Key t = Key::from_bytes(q.target);
  // Seeds come from the table as it is now, including peers that joined during earlier lookups.
  q.lookup = ClosestPeers(t, ids_of(table_.closest(t, config_.k)), lookup_config());
  return true;
}

void Kademlia::finish_lookup(QueryId id) {
  auto found = queries_.find(id);
  if (found == queries_.end()) return;
  Query& q = *found->second;
  switch (q.kind) {
    case Kind::kBootstrap: {
      // current stays empty through the first lookup, so this block runs once per bootstrap.
      if (!q.current) {
        // Our own id is done: now one random id per bucket beyond the
        // closest one we know, farthest first.
        q.current = swarm_.local_peer_id();
        if (auto closest = table_.closest_bucket()) {
          // With 252 as the closest bucket in use, this tries 255, 254 and 253. Buckets for which
          // no id turns up are left out.
          for (std::size_t i = 255; i > *closest && q.refreshes.size() < kMaxBootstrapRefreshes; --i) {
            if (auto p = random_peer_in_bucket(table_.local_key(), i)) q.refreshes.push_back(*p);
          }
        }
      }
      const PeerId finished = *q.current;
      // Counted before the next id is taken. With three refreshes the reports say 3, 2, 1 and 0
      // remaining, and the one with 0 is the last step.
      const auto remaining = static_cast<std::uint32_t>(q.refreshes.size());
      if (remaining == 0) {
        finish_query(id, result::Bootstrap{finished, 0, {}});
        return;
      }
      report(q, result::Bootstrap{finished, remaining, {}}, false);
      next_bootstrap_lookup(q);
      advance(id);
      return;
    }
    case Kind::kClosestPeers:
      finish_query(id, result::GetClosestPeers{q.key, q.lookup.result(), {}});
      return;
    case Kind::kGetProviders:
      // Providers were reported as answers came in, so the last step has none to add.
      finish_query(id, result::GetProviders{q.key, {}, {}});
      return;
    case Kind::kGetRecord:
      // An answer with the record would have ended the query in on_response(), so none came.
      finish_query(id, result::GetRecord{q.key, std::nullopt, std::nullopt, "record not found"});
      return;
    case Kind::kStartProviding:
    case Kind::kRepublishProvider:
    case Kind::kPutRecord:
    case Kind::kRepublishRecord:
      start_storing(id);
      return;
  }
}

void Kademlia::start_storing(QueryId id) {
  auto found = queries_.find(id);
  if (found == queries_.end()) return;
  Query& q = *found->second;
  const std::vector<PeerId> peers = q.lookup.result();
  q.storing = true;
  if (peers.empty()) {
    // With nobody to send to, no outcome would ever arrive to end the query. Its stored count is
    // 0, so it reports an error.
    finish_storing(id);
    return;
  }
  Message m;
  m.key = q.key;
  bool expect_answer = true;
  if (q.kind == Kind::kStartProviding || q.kind == Kind::kRepublishProvider) {
    m.type = MessageType::kAddProvider;
    m.provider_peers.push_back(PeerInfo{swarm_.local_peer_id(), local_addresses(), ConnectionType::kConnected});
    // Nobody confirms an announcement, so one counts as stored once it has been written.
    expect_answer = false;
  } else {
    m.type = MessageType::kPutValue;
    m.record = Record{q.key, *q.value, {}};
  }
  // Set before the loop because a request can fail as it is spawned and come back through
  // on_response() at once.
  q.store_outstanding = peers.size();
  for (const auto& p : peers) {
    asio::co_spawn(swarm_.executor(), send_request(alive_, id, p, m, expect_answer), asio::detached);
  }
}

void Kademlia::finish_storing(QueryId id) {
  auto found = queries_.find(id);
  if (found == queries_.end()) return;
  Query& q = *found->second;
  // One peer that took the record is enough for success; stored_at tells callers of a put how many
  // did.
  const std::string error = q.stored == 0 ? "no peer took the record" : "";
  switch (q.kind) {
    case Kind::kStartProviding:
      finish_query(id, result::StartProviding{q.key, error});
      return;
    case Kind::kRepublishProvider:
      finish_query(id, result::RepublishProvider{q.key, error});
      return;
    case Kind::kPutRecord:
      finish_query(id, result::PutRecord{q.key, q.stored, error});
      return;
    default:
      finish_query(id, result::RepublishRecord{q.key, q.stored, error});
      return;
  }
}

void Kademlia::time_out(QueryId id) {
  auto found = queries_.find(id);
  if (found == queries_.end()) return;
  Query& q = *found->second;
  const std::string error = "query timed out";
  switch (q.kind) {
    case Kind::kBootstrap:
      // current is empty if the time ran out during the lookup of our own id.
      finish_query(id, result::Bootstrap{q.current, static_cast<std::uint32_t>(q.refreshes.size()), error});
      return;
    case Kind::kClosestPeers:
      // The peers that answered in time are handed over along with the error.
      finish_query(id, result::GetClosestPeers{q.key, q.lookup.result(), error});
      return;
    case Kind::kGetProviders:
      finish_query(id, result::GetProviders{q.key, {}, error});
      return;
    case Kind::kGetRecord:
      finish_query(id, result::GetRecord{q.key, std::nullopt, std::nullopt, error});
      return;
    default:
      // Whatever the lookup found by now still gets the record.
      if (!q.storing) start_storing(id);
      return;
  }
}

Result<QueryId> Kademlia::bootstrap() {
  // Without a peer to ask, the lookup would end at once and look like a success.
  if (table_.empty()) return Error("no known peers: the routing table is empty");
  const Bytes self = swarm_.local_peer_id().bytes();
  return start_query(Kind::kBootstrap, self, self);
}

Result<QueryId> Kademlia::start_providing(ByteView key) {
  const Bytes k(key.begin(), key.end());
  // Our own entry goes in first, which lets us answer others about the key and makes
  // housekeeping() announce it again. If the store refuses it, no query starts.
  auto st = store_.add_provider(ProviderRecord{k, swarm_.local_peer_id(), {}, now() + config_.provider_ttl});
  if (!st.ok()) return st.error();
  return start_query(Kind::kStartProviding, k, k);
}

// Tells nobody: peers that took the announcement keep it until it expires there, but it is no
// longer renewed from here.
void Kademlia::stop_providing(ByteView key) { store_.remove_provider(key, swarm_.local_peer_id()); }

QueryId Kademlia::get_providers(ByteView key) {
  const Bytes k(key.begin(), key.end());
  const QueryId id = start_query(Kind::kGetProviders, k, k);
  Query& q = *queries_.at(id);
  std::vector<PeerId> local;
  for (const auto& p : store_.providers(k)) {
    // Expired entries stay in the store until the next housekeeping, so the time is checked here
    // too. Marking providers as seen keeps answers from reporting them again.
    if (p.expires > now() && q.providers_seen.insert(p.provider).second) local.push_back(p.provider);
  }
  if (!local.empty()) report(q, result::GetProviders{k, std::move(local), {}}, false);
  return id;
}

QueryId Kademlia::get_closest_peers(ByteView key) {
  const Bytes k(key.begin(), key.end());
  return start_query(Kind::kClosestPeers, k, k);
}

QueryId Kademlia::get_record(ByteView key) {
  const Bytes k(key.begin(), key.end());
  if (const StoredRecord* r = store_.get(k); r && r->expires > now()) {
    // This id gets no entry in queries_, since the posted handler gives its one and last report.
    // The handler carries a copy of the value because the record may be replaced or expire before
    // it runs.
    const QueryId id = next_query_++;
    // Answered from the store, still after the caller has the id.
    asio::post(swarm_.executor(), [this, id, k, value = r->value, alive = alive_] {
      if (!*alive) return;
      events_.push(events::OutboundQueryProgressed{
          id, result::GetRecord{k, value, swarm_.local_peer_id(), {}}, ProgressStep{1, true}});
    });
    return id;
  }
  return start_query(Kind::kGetRecord, k, k);
}

Result<QueryId> Kademlia::put_record(ByteView key, ByteView value) {
  const Bytes k(key.begin(), key.end());
  const Bytes v(value.begin(), value.end());
  auto st = store_.put(StoredRecord{k, v, swarm_.local_peer_id(), now() + config_.record_ttl});
  if (!st.ok()) return st.error();
  const QueryId id = start_query(Kind::kPutRecord, k, k);
  // In time although the query has started: start_query() only posts the first advance(), so
  // start_storing() cannot run before the value is set.
  queries_.at(id)->value = v;
  return id;
}

// ---- mode -----------------------------------------------------------------

void Kademlia::apply_mode(Mode m) {
  if (m == mode_) return;
  // Set before the swarm is told, so that inbound_protocols() already answers for the new mode.
  mode_ = m;
  // Whether we serve the protocol changed with the mode.
  swarm_.protocols_changed();
  events_.push(events::ModeChanged{m});
}

void Kademlia::set_mode(std::optional<Mode> mode) {
  wanted_mode_ = mode;
  // nullopt hands the choice to the confirmed addresses: a server if there is one, otherwise a
  // client.
  apply_mode(mode.value_or(external_addresses_.empty() ? Mode::kClient : Mode::kServer));
}

void Kademlia::add_confirmed_external_address(const Multiaddr& address) {
  external_addresses_.insert(address.without_peer_id());
  // A mode set explicitly is left alone; the address is still kept for announcements and for a
  // later switch to automatic.
  if (!wanted_mode_) apply_mode(Mode::kServer);
}

void Kademlia::remove_confirmed_external_address(const Multiaddr& address) {
  external_addresses_.erase(address.without_peer_id());
  if (!wanted_mode_ && external_addresses_.empty()) apply_mode(Mode::kClient);
}

std::vector<std::string> Kademlia::inbound_protocols() const {
  if (mode_ != Mode::kServer) return {};
  return {config_.protocol};
}

// ---- serving --------------------------------------------------------------

void Kademlia::on_inbound_stream(const ConnectionInfo& conn, const std::string&, std::shared_ptr<AsyncStream> stream) {
  // The mode can change between the protocol being offered and the stream arriving.
  if (mode_ != Mode::kServer) {
    stream->reset();
    return;
  }
  on_protocol_confirmed(conn.peer);
  asio::co_spawn(swarm_.executor(), serve(alive_, conn, std::move(stream)), asio::detached);
}

asio::awaitable<void> Kademlia::serve(std::shared_ptr<bool> alive, ConnectionInfo conn,
                                     std::shared_ptr<AsyncStream> stream) {
  if (!*alive) co_return;
  for (;;) {
    Result<Bytes> body = Error("not read");
    {
      // A stream that stays silent this long is given up.
      Deadline limit(swarm_.executor(), config_.stream_timeout, [stream] { stream->reset(); });
      body = co_await read_length_prefixed(*stream, config_.max_packet_bytes);
    }
    if (!*alive) co_return;
    // The mode is checked again because it may have changed during the read.
    if (!body.ok() || mode_ != Mode::kServer) break;
    // Checked before the request is decoded, which is what a flood costs.
    if (!inbound_limiter_.admit(conn.peer, source_address_key(conn.endpoint.remote_address()), RateClock::now())) {
      break;
    }
    // Neither the store nor what we learn keeps more addresses of a peer
    // than this, and a flood's hundred per announcement cost the most.
    auto request = decode_message(*body, std::max(kMaxLearntAddresses, config_.store.max_addresses_per_provider));
    if (!request.ok()) break;
    // Kept in a local because the state passed below may refer to it while the answer is made.
    const std::vector<Multiaddr> addrs = local_addresses();
    Answer a = answer_request(ResponderState{swarm_.local_peer_id(), addrs, table_, store_, config_.k,
                                             config_.record_ttl, config_.provider_ttl, config_.max_packet_bytes},
                              conn.peer, *request, now());
    // Addresses from a refused announcement are not learnt.
    if (a.request.type == MessageType::kAddProvider && a.request.error.empty()) learn(request->provider_peers);
    events_.push(events::InboundRequestServed{std::move(a.request)});
    if (a.response) {
      const Bytes frame = encode_frame(*a.response);
      Status st = ok_status();
      {
        Deadline limit(swarm_.executor(), config_.stream_timeout, [stream] { stream->reset(); });
        // A peer that does not read its answer would block this write, so it has a time limit of
        // its own.
        st = co_await stream->write_all(frame);
      }
      if (!*alive) co_return;
      if (!st.ok()) break;
    }
    // Requests written back to back are served one per turn of the event
    // loop: a stream whose backlog was read at once would otherwise hold
    // every other peer up until the whole backlog was served.
    co_await asio::post(swarm_.executor(), asio::use_awaitable);
    if (!*alive) co_return;
  }
  // Each way out of the loop ends here, which is how a refused or malformed request gets no
  // answer.
  stream->reset();
}

// ---- timers ---------------------------------------------------------------

void Kademlia::housekeeping(Instant t) {
  if (const auto wall = RateClock::now(); wall - inbound_limiter_pruned_ >= std::chrono::seconds(10)) {
    inbound_limiter_.prune(wall);
    inbound_limiter_pruned_ = wall;
  }
  // Peers that waited for a place in a full bucket get in here, and are reported like a direct
  // insertion.
  for (auto& applied : table_.apply_pending(t)) {
    events_.push(events::RoutingUpdated{applied.inserted.peer, true, applied.inserted.addresses, applied.bucket,
                                        applied.evicted});
  }
  store_.remove_expired(t);
  // Failure counts matter only to the dials someone still waits on.
  std::erase_if(dial_failures_, [&](const auto& e) { return !connect_waiters_.count(e.first); });

  // Ids are collected first because timing out or advancing a query can remove it from the map
  // being walked.
  std::vector<QueryId> expired;
  for (const auto& [id, q] : queries_) {
    if (q->deadline <= t) expired.push_back(id);
  }
  for (QueryId id : expired) time_out(id);
  // Requests that went unanswered for the stream time-out let their
  // lookups move on.
  std::vector<QueryId> running;
  for (const auto& [id, q] : queries_) running.push_back(id);
  for (QueryId id : running) advance(id);

  const bool bootstrapping =
      std::any_of(queries_.begin(), queries_.end(), [](const auto& kv) { return kv.second->kind == Kind::kBootstrap; });
  // If a bootstrap is already running, the periodic one is skipped until the next interval and not
  // queued.
  if (t - last_periodic_bootstrap_ >= config_.periodic_bootstrap_interval) {
    last_periodic_bootstrap_ = t;
    if (!bootstrapping && !table_.empty()) (void)bootstrap();
  } else if (automatic_bootstrap_wanted_ && !bootstrapping &&
             (!last_automatic_bootstrap_ || t - *last_automatic_bootstrap_ >= config_.automatic_bootstrap_throttle)) {
    automatic_bootstrap_wanted_ = false;
    last_automatic_bootstrap_ = t;
    (void)bootstrap();
  }

  if (t - last_provider_publication_ >= config_.provider_publication_interval) {
    last_provider_publication_ = t;
    for (auto p : store_.provided()) {
      // By default the lifetime is 48 hours and a round comes every 12, so the entry is renewed
      // with about 36 hours left.
      p.expires = t + config_.provider_ttl;
      if (store_.add_provider(p).ok()) start_query(Kind::kRepublishProvider, p.key, p.key);
    }
  }
  const bool replicate = t - last_record_replication_ >= config_.record_replication_interval;
  const bool publish = t - last_record_publication_ >= config_.record_publication_interval;
  if (replicate) last_record_replication_ = t;
  if (publish) last_record_publication_ = t;
  if (replicate || publish) {
    // Copies, because storing a renewed record below may change what the pointers from the store
    // refer to.
    std::vector<StoredRecord> due;
    for (const StoredRecord* r : store_.records()) {
      const bool ours = r->publisher == swarm_.local_peer_id();
      // By default our own records go out every 22 hours and those held for others every hour.
      if ((ours && publish) || (!ours && replicate)) due.push_back(*r);
    }
    for (auto& r : due) {
      // Only our own records get a new lifetime in this store. One held for another publisher
      // keeps its expiry here, so replicating it does not keep it forever.
      if (r.publisher == swarm_.local_peer_id()) {
        r.expires = t + config_.record_ttl;
        (void)store_.put(r);
      }
      const QueryId id = start_query(Kind::kRepublishRecord, r.key, r.key);
      queries_.at(id)->value = r.value;
    }
  }
}

asio::awaitable<void> Kademlia::timer_loop(std::shared_ptr<bool> alive) {
  if (!*alive) co_return;
  asio::steady_timer timer(swarm_.executor());
  while (*alive) {
    // Set again after each round, so a slow one delays the next and rounds do not pile up.
    timer.expires_after(kHousekeepingInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(with_ec(ec));
    // The object may have been destroyed during the wait, and housekeeping() uses its members.
    if (!*alive) co_return;
    housekeeping(now());
  }
}

}  // namespace kovra::p2p::kad
