/*
 * Finds out whether this node can be reached from outside, and answers the same question for
 * peers. As client, probe_loop sleeps until reach_ says a probe is due, and probe_round asks
 * connected peers, one IP group at a time, to dial our addresses; a changed verdict goes to the
 * swarm and out as an event. As server, serve reads a request, lets policy_ judge it, and
 * dial_back waits while the swarm's callbacks settle the dials. The member coroutines can outlive
 * the object, so they hold a copy of alive_ and must check it after a wait before touching
 * members.
 */
#include "p2p/autonat/autonat.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "p2p/autonat/candidates.h"
#include "p2p/core/deadline.h"
#include "p2p/core/ip_scope.h"
#include "p2p/core/varint.h"

namespace kovra::p2p::autonat {

namespace {

// Joins the length and the body into one write. A body of 300 bytes takes a two-byte prefix, so
// 302 bytes go out. `s` and `body` are references and must stay valid until the write is done.
asio::awaitable<Status> write_frame(AsyncStream& s, const Bytes& body) {
  Bytes out;
  append_uvarint(out, body.size());
  append(out, body);
  co_return co_await s.write_all(out);
}

// Ends our side and gives the peer a moment to read the answer and close
// its own: a reset right away could overtake what we wrote.
asio::awaitable<void> finish(asio::any_io_executor ex, std::shared_ptr<AsyncStream> stream) {
  (void)co_await stream->close_write();
  // The callback holds its own share of the stream, and its reset is what ends the read loop when
  // the peer keeps the stream open.
  Deadline limit(ex, std::chrono::seconds(5), [stream] { stream->reset(); });
  std::uint8_t buf[256];
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n.ok() || *n == 0) break;
  }
}

}  // namespace

// The dials of one dial-back: it succeeds with the first that connects.
struct Autonat::DialBack {
  // Shared by the waiting dial_back and the connection callbacks, which find it by connection id
  // in dial_backs_.
  explicit DialBack(asio::any_io_executor ex) : done(ex) {}
  // Dials started but not yet connected or failed. Once this is empty with `reached` unset, the
  // dial-back has failed.
  std::set<ConnectionId> pending;
  std::optional<Multiaddr> reached;
  std::string last_error;
  bool timed_out = false;
  Signal done;
};

Autonat::Autonat(Swarm& swarm, Config config)
    : swarm_(swarm),
      config_(config),
      events_(swarm.waker()),
      reach_(config, std::chrono::steady_clock::now()),
      policy_(config),
      observed_(config.max_observed_addresses, config.min_observers),
      alive_(std::make_shared<bool>(true)) {
  // Spawned in the body, after the initializer list has built reach_, which the loop reads first.
  asio::co_spawn(swarm_.executor(), probe_loop(alive_), asio::detached);
}

// Does not wait for running coroutines: they share the flag and stop at their next check of it.
Autonat::~Autonat() { *alive_ = false; }

// ---- client ---------------------------------------------------------------

asio::awaitable<void> Autonat::probe_loop(std::shared_ptr<bool> alive) {
  asio::steady_timer timer(swarm_.executor());
  while (*alive) {
    timer.expires_at(reach_.next_probe());
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!*alive) co_return;
    // A wake before the due time goes back to waiting instead of probing early.
    if (std::chrono::steady_clock::now() < reach_.next_probe()) continue;
    co_await probe_round(alive);
  }
}

asio::awaitable<void> Autonat::probe_round(std::shared_ptr<bool> alive) {
  const std::vector<Multiaddr> addrs =
      probe_candidates(swarm_.listen_addresses(), observed_.confirmed(), config_.max_dial_addresses);
  if (addrs.empty()) {
    // The loop takes its wake time from reach_, so a round with nothing to ask about is reported
    // there as well.
    reach_.on_probe_skipped(std::chrono::steady_clock::now());
    co_return;
  }
  // One server per IP group and round: peer ids that share an address
  // are one party, and its word counts once.
  std::set<IpGroup> asked_groups;
  for (;;) {
    // Rebuilt on each pass, because connections may open or close while a probe is awaited. A peer
    // with several connections is listed once.
    std::vector<PeerId> candidates;
    for (const auto& [id, d] : direct_) {
      if (asked_groups.count(d.group)) continue;
      if (std::find(candidates.begin(), candidates.end(), d.peer) == candidates.end()) candidates.push_back(d.peer);
    }
    const auto now = std::chrono::steady_clock::now();
    std::optional<PeerId> server = reach_.pick_server(candidates, now);
    if (!server) {
      reach_.on_probe_skipped(now);
      co_return;
    }
    ConnectionId connection = 0;
    IpGroup group;
    // Finds a connection to the chosen peer in a group not asked yet; with several matches the
    // last one in direct_ is used.
    for (const auto& [id, d] : direct_) {
      if (d.peer == *server && !asked_groups.count(d.group)) {
        connection = id;
        group = d.group;
      }
    }
    asked_groups.insert(group);
    reach_.on_probe_started(*server, now);
    events::OutboundProbe outcome = co_await probe(alive, connection, *server, addrs);
    if (!*alive) co_return;
    // Copied out because the next line moves `outcome` into the event queue.
    const ProbeResult result = outcome.result;
    events_.push(std::move(outcome));
    if (result.kind == ProbeResult::Kind::kNoAnswer) continue;  // ask the next server now
    if (auto change = reach_.on_probe_result(result, group, std::chrono::steady_clock::now())) apply(*change);
    // Until enough groups agree, the next group is asked at once.
    if (reach_.settled()) co_return;
  }
}

asio::awaitable<events::OutboundProbe> Autonat::probe(std::shared_ptr<bool> alive, ConnectionId connection,
                                                      PeerId server, std::vector<Multiaddr> addrs) {
  // Paths that learn nothing about reachability return this initial result; `error` holds the
  // reason where there is one.
  events::OutboundProbe out{server, ProbeResult{}, std::string()};
  // Copied before the first wait, since config_ belongs to the object and may be gone when the
  // answer is read.
  const std::size_t max_message_size = config_.max_message_size;
  // The time limit starts before a stream exists, so its callback reaches the stream through this
  // holder, which is filled in once opening succeeds.
  auto guard = std::make_shared<std::shared_ptr<AsyncStream>>();
  auto expired = std::make_shared<bool>(false);
  Deadline limit(swarm_.executor(), config_.probe_timeout, [guard, expired] {
    *expired = true;
    if (*guard) (*guard)->reset();
  });
  std::vector<std::string> protocols{std::string(kProtocolId)};
  auto opened = co_await swarm_.open_stream(connection, std::move(protocols));
  // Past each wait only locals are used until the caller checks alive.
  if (!*alive || !opened.ok()) {
    if (!opened.ok()) out.error = opened.error().message();
    co_return out;
  }
  std::shared_ptr<AsyncStream> stream = opened->stream;
  *guard = stream;
  // If the limit ran out while the stream was being opened, the callback found an empty holder, so
  // the reset has to be made up for here.
  if (*expired) stream->reset();
  const Bytes request = encode(DialRequest{swarm_.local_peer_id(), addrs});
  Status sent = co_await write_frame(*stream, request);
  if (!sent.ok()) {
    out.error = sent.error().message();
    stream->reset();
    co_return out;
  }
  auto raw = co_await read_length_prefixed(*stream, max_message_size);
  if (!raw.ok()) {
    // After the limit fires, the read fails because of our own reset, so the time-out is named as
    // the cause instead.
    out.error = *expired ? "time-out" : raw.error().message();
    stream->reset();
    co_return out;
  }
  (void)co_await stream->close_write();
  // The whole answer is already in `raw`, so nothing is lost by dropping the stream.
  stream->reset();
  Result<DialResponse> response = decode_response(*raw);
  if (!response.ok()) {
    out.error = response.error().message();
    co_return out;
  }
  switch (response->status) {
    case ResponseStatus::kOk: {
      // Only an address we asked about counts: a server must not make us
      // believe in an address of its choosing.
      Multiaddr reached = response->addr ? response->addr->without_peer_id() : addrs.front();
      // An OK answer that names no address is credited to the first one asked, which passes this
      // test by construction.
      if (std::find(addrs.begin(), addrs.end(), reached) == addrs.end()) {
        out.error = "server reported an address we did not ask about: " + reached.to_string();
        co_return out;
      }
      out.result = ProbeResult{ProbeResult::Kind::kReached, reached};
      co_return out;
    }
    case ResponseStatus::kDialError:
      out.result = ProbeResult{ProbeResult::Kind::kNotReached, {}};
      co_return out;
    // A refusal or a bad request tells nothing about our addresses, so it is kept as an error and
    // not as "not reached".
    default:
      out.error = std::string(to_string(response->status)) +
                  (response->text.empty() ? std::string() : ": " + response->text);
      co_return out;
  }
}

// Removes before adding, so that if both statuses are public with the same address it is still
// registered at the end.
void Autonat::apply(const StatusChange& change) {
  if (change.old_status.is_public()) swarm_.remove_external_address(change.old_status.address);
  if (change.new_status.is_public()) swarm_.add_external_address(change.new_status.address);
  events_.push(events::StatusChanged{change.old_status, change.new_status});
}

// ---- server ---------------------------------------------------------------

void Autonat::on_inbound_stream(const ConnectionInfo& conn, const std::string&, std::shared_ptr<AsyncStream> stream) {
  // The coroutine gets its own copy of `conn`, as the reference need not last beyond this call.
  asio::co_spawn(swarm_.executor(), serve(alive_, conn, std::move(stream)), asio::detached);
}

asio::awaitable<void> Autonat::serve(std::shared_ptr<bool> alive, ConnectionInfo conn,
                                     std::shared_ptr<AsyncStream> stream) {
  // The client gives up after its probe time-out; so do we.
  Deadline limit(swarm_.executor(), config_.probe_timeout, [stream] { stream->reset(); });
  auto raw = co_await read_length_prefixed(*stream, config_.max_message_size);
  if (!*alive) co_return;
  if (!raw.ok()) {
    stream->reset();
    co_return;
  }
  DialResponse response;
  Result<DialRequest> request = decode_request(*raw);
  // Decoding comes first, so a malformed request is answered without asking policy_.
  if (!request.ok()) {
    response = DialResponse{ResponseStatus::kBadRequest, request.error().message(), {}};
  } else if (!policy_.admit(conn.peer, std::chrono::steady_clock::now())) {
    response = DialResponse{ResponseStatus::kDialRefused, "too many requests", {}};
  } else {
    DialBackPolicy::Plan plan = policy_.plan(*request, conn.peer, conn.endpoint.remote_address(),
                                             [this](const Multiaddr& a) { return swarm_.can_dial(a); });
    // The plan is either a finished refusal, sent as it is, or the list of addresses to dial.
    if (auto* refused = std::get_if<DialResponse>(&plan)) {
      response = std::move(*refused);
    } else {
      response = co_await dial_back(alive, std::move(std::get<std::vector<Multiaddr>>(plan)));
      if (!*alive) co_return;
    }
  }
  Status sent = co_await write_frame(*stream, encode(response));
  if (!*alive) co_return;
  // Reported whether or not the answer could be written.
  events_.push(events::InboundProbe{conn.peer, response});
  if (sent.ok()) co_await finish(swarm_.executor(), stream);
  else stream->reset();
}

asio::awaitable<DialResponse> Autonat::dial_back(std::shared_ptr<bool> alive, std::vector<Multiaddr> addrs) {
  auto db = std::make_shared<DialBack>(swarm_.executor());
  for (const Multiaddr& a : addrs) {
    // A dial of its own for each address, from a port none of our
    // listeners uses: the requester's existing connection to us proves
    // nothing about being reachable, and neither does a path through the
    // NAT mapping that connection (or any other from its listen port to
    // ours) holds open, which a dial from our listen port would take.
    Result<ConnectionId> id = swarm_.dial(a, DialPort::kFresh);
    if (!id.ok()) {
      db->last_error = id.error().message();
      continue;
    }
    db->pending.insert(*id);
    dial_backs_[*id] = db;
  }
  {
    // The callback touches only `db`, so it may fire after the object is gone; it then also wakes
    // the loop, which sees the cleared flag. If no dial could be started, `pending` is empty and
    // there is no wait.
    Deadline limit(swarm_.executor(), config_.dial_back_timeout, [db] {
      db->timed_out = true;
      db->done.notify();
    });
    while (*alive && !db->reached && !db->pending.empty() && !db->timed_out) co_await db->done.wait();
  }
  if (!*alive) co_return DialResponse{};
  // Dials still running are left to finish; a late connection simply
  // idles out.
  for (ConnectionId id : db->pending) dial_backs_.erase(id);
  // Looked at before the time-out, so a connection made just as the limit fires still counts.
  if (db->reached) {
    co_return DialResponse{ResponseStatus::kOk, {}, db->reached->without_peer_id()};
  }
  co_return DialResponse{ResponseStatus::kDialError,
                         db->timed_out ? std::string("dial-back timed out") : db->last_error, {}};
}

void Autonat::on_connection_established(const ConnectionInfo& conn) {
  // A connection whose address has no IP group is left out of direct_ and so is never asked to
  // probe us.
  if (auto group = ip_group(conn.endpoint.remote_address())) direct_.emplace(conn.id, Direct{conn.peer, *group});
  auto it = dial_backs_.find(conn.id);
  if (it == dial_backs_.end()) return;
  std::shared_ptr<DialBack> db = it->second;
  dial_backs_.erase(it);
  db->pending.erase(conn.id);
  if (!db->reached) db->reached = conn.endpoint.address;
  db->done.notify();
}

// The report is filed under the observer's IP group, not its full address; an observer without a
// group is ignored.
void Autonat::on_new_external_address_candidate(const Multiaddr& address, const Multiaddr& observer) {
  if (auto group = ip_group(observer)) observed_.report(address, *group);
}

// Keeps probe_round from choosing a connection that no longer exists.
void Autonat::on_connection_closed(const ConnectionInfo& conn) { direct_.erase(conn.id); }

// Wakes the waiter on each failure, but it goes on waiting while other dials are pending. With two
// addresses, the first failure leaves one pending; the second empties the set, and its message is
// the one sent back.
void Autonat::on_dial_error(ConnectionId connection, const std::string& error) {
  auto it = dial_backs_.find(connection);
  if (it == dial_backs_.end()) return;
  std::shared_ptr<DialBack> db = it->second;
  dial_backs_.erase(it);
  db->pending.erase(connection);
  db->last_error = error;
  db->done.notify();
}

}  // namespace kovra::p2p::autonat
