/*
 * Runs the identify exchanges as coroutines on the swarm's executor and turns their outcomes into
 * events for poll. Each new connection gets a loop that asks the peer, checks and caches the
 * answer, reports it and sleeps until the next round; inbound streams are either answered with our
 * own info or read as a push. Coroutines can outlive this object, so they hold a share of alive_
 * and look at it after waiting, before touching members again. live_ tells a loop whether its
 * connection is still open.
 */
#include "p2p/identify/identify.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/core/varint.h"
#include "p2p/core/deadline.h"

namespace kovra::p2p::identify {

Identify::Identify(Swarm& swarm, Config config)
    : swarm_(swarm), config_(std::move(config)), events_(swarm.waker()), alive_(std::make_shared<bool>(true)) {}

// Coroutines still suspended own the flag jointly, so they can read it after this object is gone.
Identify::~Identify() { *alive_ = false; }

Info Identify::local_info(const std::optional<Multiaddr>& observed) const {
  Info info;
  info.public_key = swarm_.identity().public_key();
  info.protocol_version = config_.protocol_version;
  info.agent_version = config_.agent_version;
  // Addresses peers were confirmed to reach us at come first: they are
  // the ones worth dialling when the listeners sit behind a NAT.
  info.listen_addrs = swarm_.external_addresses();
  for (auto& a : swarm_.listen_addresses()) {
    // An address that is both confirmed and listened on appears once, in its earlier place.
    if (std::find(info.listen_addrs.begin(), info.listen_addrs.end(), a) == info.listen_addrs.end()) {
      info.listen_addrs.push_back(std::move(a));
    }
  }
  info.observed_addr = observed;
  info.protocols = swarm_.supported_protocols();
  return info;
}

void Identify::on_inbound_stream(const ConnectionInfo& conn, const std::string& protocol,
                                 std::shared_ptr<AsyncStream> stream) {
  if (protocol == kProtocolId) {
    // inbound_protocols offers two protocols, so whatever is not a request is a push.
    asio::co_spawn(swarm_.executor(), answer(conn, std::move(stream)), asio::detached);
  } else {
    asio::co_spawn(swarm_.executor(), receive_push(conn, std::move(stream)), asio::detached);
  }
}

void Identify::on_connection_established(const ConnectionInfo& conn) {
  // The entry must exist before the loop runs, since a loop that finds none ends at once.
  live_.emplace(conn.id, nullptr);
  asio::co_spawn(swarm_.executor(), identify_loop(conn), asio::detached);
}

void Identify::on_connection_closed(const ConnectionInfo& conn) {
  auto it = live_.find(conn.id);
  if (it == live_.end()) return;
  // Wakes a loop that is between rounds; with the entry erased it then stops. A loop in the middle
  // of an exchange notices the missing entry when that exchange ends.
  if (it->second != nullptr) it->second->cancel();
  live_.erase(it);
}

asio::awaitable<void> Identify::answer(ConnectionInfo conn, std::shared_ptr<AsyncStream> stream) {
  auto alive = alive_;
  // The callback holds its own share of the stream, so the stream still exists whenever the limit
  // fires.
  Deadline limit(swarm_.executor(), config_.timeout, [stream] { stream->reset(); });
  // Over a circuit we see the relay's path to the peer, not an address of
  // the peer's own: nothing worth reporting as observed.
  std::optional<Multiaddr> observed;
  if (!conn.endpoint.is_relayed()) observed = conn.endpoint.remote_address();
  const Bytes body = encode_info(local_info(observed));
  Bytes msg;
  // The length goes first as a varint: a body of 300 bytes is preceded by the two bytes ac 02.
  append_uvarint(msg, body.size());
  append(msg, body);
  auto st = co_await stream->write_all(msg);
  // st keeps the first failure, so Sent is reported only when both the write and the close
  // succeeded.
  if (st.ok()) st = co_await stream->close_write();
  if (!*alive) co_return;
  if (st.ok()) events_.push(events::Sent{conn.peer, conn.id});
  else events_.push(events::Error{conn.peer, conn.id, st.error().message()});
}

asio::awaitable<void> Identify::receive_push(ConnectionInfo conn, std::shared_ptr<AsyncStream> stream) {
  auto alive = alive_;
  Deadline limit(swarm_.executor(), config_.timeout, [stream] { stream->reset(); });
  auto body = co_await read_length_prefixed(*stream, kMaxMessageSize);
  if (!*alive) co_return;
  Result<Info> info = body.ok() ? decode_info(*body) : Result<Info>(body.error());
  if (!info.ok()) {
    events_.push(events::Error{conn.peer, conn.id, info.error().message()});
    co_return;
  }
  const std::string problem = accept(conn, *info);
  if (!problem.empty()) {
    events_.push(events::Error{conn.peer, conn.id, problem});
    co_return;
  }
  if (conn.endpoint.is_relayed()) info->observed_addr.reset();
  // A pushed observed address is only reported here; unlike identify_loop, this path does not
  // offer it to the swarm as a candidate.
  events_.push(events::Pushed{conn.peer, conn.id, std::move(info).value()});
}

// A failed round is reported and does not end the loop; the peer is asked again after the
// interval.
asio::awaitable<void> Identify::identify_loop(ConnectionInfo conn) {
  auto alive = alive_;
  asio::steady_timer timer(swarm_.executor());
  std::vector<std::string> protocols{std::string(kProtocolId)};
  // Closing the connection cancels the wait on this timer.
  if (auto it = live_.find(conn.id); it != live_.end()) it->second = &timer;
  ++running_loops_;
  // live_ holds a bare pointer to the timer in this coroutine. Being declared after the timer,
  // ended is destroyed before it and clears that pointer on every way out.
  struct Ended {
    Identify& self;
    std::shared_ptr<bool> alive;
    ConnectionId id;
    asio::steady_timer* timer;
    ~Ended() {
      if (!*alive) return;
      --self.running_loops_;
      if (auto it = self.live_.find(id); it != self.live_.end() && it->second == timer) it->second = nullptr;
    }
  } ended{*this, alive, conn.id, &timer};
  while (*alive && live_.count(conn.id)) {
    std::string error;
    std::optional<Info> got;
    {
      // The limit starts before there is a stream, so its callback gets a shared slot that is
      // filled once the stream opens.
      auto held = std::make_shared<std::shared_ptr<AsyncStream>>();
      Deadline limit(swarm_.executor(), config_.timeout, [held] {
        if (*held) (*held)->reset();
      });
      auto s = co_await swarm_.open_stream(conn.id, protocols);
      if (!*alive) co_return;
      if (!s.ok()) {
        error = s.error().message();
      } else {
        *held = s->stream;
        auto body = co_await read_length_prefixed(*s->stream, kMaxMessageSize);
        if (!*alive) co_return;
        s->stream->reset();
        Result<Info> info = body.ok() ? decode_info(*body) : Result<Info>(body.error());
        if (!info.ok()) error = info.error().message();
        else got = std::move(info).value();
      }
    }
    // The connection closed during the exchange: the result is dropped without an event.
    if (!live_.count(conn.id)) break;
    if (got) error = accept(conn, *got);
    // What a peer sees of us over a circuit is the relay's address, which
    // is no address of ours.
    if (got && conn.endpoint.is_relayed()) got->observed_addr.reset();
    if (!error.empty()) {
      events_.push(events::Error{conn.peer, conn.id, error});
    } else {
      // The observed address must be used before the next statement moves the info away.
      if (got->observed_addr) swarm_.add_external_address_candidate(*got->observed_addr, conn.endpoint.remote_address());
      events_.push(events::Received{conn.peer, conn.id, std::move(*got)});
    }
    timer.expires_after(config_.interval);
    boost::system::error_code ec;
    // A cancelled wait arrives as an error code instead of an exception, and the loop condition
    // decides whether to go on.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Info without a key passes. A mismatch returns before remember, so it leaves the cached addresses
// as they were.
std::string Identify::accept(const ConnectionInfo& conn, const Info& info) {
  // The key, when given, must be the one the connection authenticated.
  if (info.public_key && !conn.peer.matches(*info.public_key)) {
    return "identify: public key does not match the peer id";
  }
  remember(conn.peer, info.listen_addrs);
  return {};
}

// The new report replaces the old one entirely, even when none of its addresses can be dialled,
// and moves the peer to the front.
void Identify::remember(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == peer) {
      cache_.erase(it);
      break;
    }
  }
  // Only what the swarm can dial, and only the first few: a peer's report
  // is its own to make up, and each address kept is dialled later.
  std::vector<Multiaddr> kept;
  for (const auto& a : addrs) {
    // The limit counts kept addresses, so duplicates and undialable ones use up no room: with a
    // limit of 8, ten distinct addresses of which three cannot be dialled leave seven.
    if (kept.size() == config_.max_addresses_per_peer) break;
    if (swarm_.can_dial(a) && std::find(kept.begin(), kept.end(), a) == kept.end()) kept.push_back(a);
  }
  // New reports enter at the front, so trimming from the back drops the peer whose last report is
  // oldest.
  cache_.emplace_front(peer, std::move(kept));
  while (cache_.size() > config_.cache_size) cache_.pop_back();
}

std::vector<Multiaddr> Identify::addresses_of_peer(const PeerId& peer) const {
  // A lookup does not change the order; only a new report does.
  for (const auto& [p, addrs] : cache_) {
    if (p == peer) return addrs;
  }
  return {};
}

}  // namespace kovra::p2p::identify
