/*
 * Tries to replace a relayed connection with a direct one by hole punching. Swarm callbacks either
 * start a session, as initiator for an accepted relayed connection or as responder for an inbound
 * stream, or record an event in a running one and wake it. drive feeds those events one at a time
 * to the Initiator or Responder and carries out the actions polled from it, until one is Finished.
 * end_session then drops the session and pushes an Event. Coroutines may outlive the Dcutr, so
 * they hold alive_ and test it after resuming, before using members.
 */
#include "p2p/dcutr/dcutr.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/core/varint.h"
#include "p2p/dcutr/addresses.h"
#include "p2p/dcutr/initiator.h"
#include "p2p/dcutr/responder.h"

namespace kovra::p2p::dcutr {

// State shared by the callbacks, the reader and drive for one attempt. Shared ownership lets a
// coroutine finish with it after sessions_ has let it go.
struct Dcutr::Session {
  Session(asio::any_io_executor ex, ConnectionInfo conn) : relayed(std::move(conn)), wake(ex) {}

  // Callers set their field first and notify afterwards. Cancelling with no wait pending loses
  // nothing, because drive checks the fields before it waits.
  void notify() { wake.cancel(); }

  ConnectionInfo relayed;
  std::shared_ptr<AsyncStream> stream;
  asio::steady_timer wake;
  std::deque<Message> inbox;
  std::optional<std::string> stream_error;  // set once the stream ended
  bool direct_up = false;
  bool dialling = false;
  std::optional<std::string> dial_error;
};

namespace {

bool runs_through_relay(const ConnectionInfo& conn) { return conn.endpoint.is_relayed(); }

// Sends the length as a varint, then the body, in one write: a 300-byte body is preceded by ac 02.
asio::awaitable<Status> write_message(AsyncStream& stream, const Message& message) {
  const Bytes body = encode(message);
  Bytes out;
  append_uvarint(out, body.size());
  append(out, body);
  co_return co_await stream.write_all(out);
}

}  // namespace

Dcutr::Dcutr(Swarm& swarm, Config config)
    : swarm_(swarm), config_(std::move(config)), events_(swarm.waker()), alive_(std::make_shared<bool>(true)) {
  // Both predicates are called without a check later on, so empty ones are filled in here.
  if (!config_.is_direct_address) config_.is_direct_address = is_direct_candidate;
  if (!config_.is_relayed) config_.is_relayed = runs_through_relay;
}

Dcutr::~Dcutr() {
  *alive_ = false;
  // alive_ is already false, so a coroutine woken by the reset or the notify returns without
  // touching this object.
  for (auto& [peer, s] : sessions_) {
    if (s->stream) s->stream->reset();
    s->notify();
  }
}

std::vector<std::string> Dcutr::inbound_protocols() const { return {std::string(kProtocolId)}; }

void Dcutr::add_observed_address(const Multiaddr& address) {
  // A repeated address moves to the front, so the one dropped at the limit is the least recently
  // observed. With a limit of 2, observing a, b, a, c leaves c, a.
  for (auto it = observed_.begin(); it != observed_.end(); ++it) {
    if (*it == address) {
      observed_.erase(it);
      break;
    }
  }
  observed_.push_front(address);
  while (observed_.size() > config_.max_observed_addresses) observed_.pop_back();
}

std::vector<Multiaddr> Dcutr::offered_addresses() const {
  const std::vector<Multiaddr> observed(observed_.begin(), observed_.end());
  // Addresses confirmed as reachable (AutoNAT) are the best bet, so first.
  std::vector<Multiaddr> own = swarm_.external_addresses();
  for (auto& a : swarm_.listen_addresses()) own.push_back(std::move(a));
  return dcutr::offered_addresses(own, observed, config_.max_offered_addresses, config_.is_direct_address);
}

bool Dcutr::relayed(const ConnectionInfo& conn) const { return config_.is_relayed(conn); }

bool Dcutr::has_direct_connection(const PeerId& peer) const {
  for (const auto& c : swarm_.connections()) {
    if (c.peer == peer && !relayed(c)) return true;
  }
  return false;
}

// Returns null at max_sessions, and callers must then give up. One peer may have several sessions,
// which is why lookups elsewhere walk an equal_range.
std::shared_ptr<Dcutr::Session> Dcutr::open_session(const ConnectionInfo& relayed) {
  if (sessions_.size() >= config_.max_sessions) return nullptr;
  auto s = std::make_shared<Session>(swarm_.executor(), relayed);
  sessions_.emplace(relayed.peer, s);
  return s;
}

void Dcutr::on_connection_established(const ConnectionInfo& conn) {
  if (!relayed(conn)) {
    auto [first, last] = sessions_.equal_range(conn.peer);
    // Any direct connection to the peer settles all its sessions, whichever side opened it.
    for (auto it = first; it != last; ++it) {
      it->second->direct_up = true;
      it->second->notify();
    }
    return;
  }
  // The side the relayed connection reached starts; a peer we already
  // reach directly needs no punch.
  if (conn.endpoint.dialer || has_direct_connection(conn.peer)) return;
  auto s = open_session(conn);
  if (!s) return;
  asio::co_spawn(swarm_.executor(), run_initiator(std::move(s)), asio::detached);
}

void Dcutr::on_connection_closed(const ConnectionInfo& conn) {
  auto [first, last] = sessions_.equal_range(conn.peer);
  for (auto it = first; it != last; ++it) {
    // The stream is still null while run_initiator is opening it. Sessions over other relayed
    // connections to the same peer are left alone.
    if (it->second->relayed.id == conn.id && it->second->stream) it->second->stream->reset();
  }
}

// A failure is matched by peer alone, so it reaches each session of that peer with a dial under
// way. Clearing dialling makes it count once per dial.
void Dcutr::on_dial_failure(const std::optional<PeerId>& peer, const std::string& error) {
  if (!peer) return;
  auto [first, last] = sessions_.equal_range(*peer);
  for (auto it = first; it != last; ++it) {
    if (!it->second->dialling) continue;
    it->second->dialling = false;
    it->second->dial_error = error;
    it->second->notify();
  }
}

void Dcutr::on_inbound_stream(const ConnectionInfo& conn, const std::string&, std::shared_ptr<AsyncStream> stream) {
  // Over a direct connection there is nothing to upgrade.
  if (!relayed(conn)) {
    stream->reset();
    return;
  }
  auto s = open_session(conn);
  if (!s) {
    stream->reset();
    return;
  }
  s->stream = std::move(stream);
  asio::co_spawn(swarm_.executor(), run_responder(std::move(s)), asio::detached);
}

asio::awaitable<void> Dcutr::run_initiator(std::shared_ptr<Session> s) {
  auto alive = alive_;
  std::vector<std::string> protocols{std::string(kProtocolId)};
  auto opened = co_await swarm_.open_stream(s->relayed.id, std::move(protocols));
  if (!*alive) co_return;
  if (!opened.ok()) {
    end_session(s, "cannot open hole punch stream: " + opened.error().message());
    co_return;
  }
  s->stream = opened->stream;
  // The core lives in this coroutine's frame and punch takes it by reference, so punch must be
  // awaited here rather than spawned.
  Initiator core(config_.punch, offered_addresses(), config_.is_direct_address);
  core.start(Clock::now());
  co_await punch(core, std::move(s));
}

asio::awaitable<void> Dcutr::run_responder(std::shared_ptr<Session> s) {
  Responder core(config_.punch, offered_addresses(), config_.is_direct_address, Clock::now());
  co_await punch(core, std::move(s));
}

template <typename Core>
asio::awaitable<void> Dcutr::punch(Core& core, std::shared_ptr<Session> s) {
  auto alive = alive_;
  // Reading runs in its own coroutine so that drive can still react to timers, dial failures and
  // direct connections while no message arrives.
  asio::co_spawn(swarm_.executor(), read_messages(s), asio::detached);
  auto outcome = co_await drive(core, s);
  if (!*alive) co_return;
  (void)co_await s->stream->close_write();
  // The Dcutr may have been destroyed during close_write, so the flag is tested again.
  if (*alive) end_session(s, std::move(outcome));
}

// Queues decoded messages for drive until the stream ends or a message does not decode. Either way
// stream_error is set before the final notify.
asio::awaitable<void> Dcutr::read_messages(std::shared_ptr<Session> s) {
  auto alive = alive_;
  auto stream = s->stream;
  for (;;) {
    auto body = co_await read_length_prefixed(*stream, kMaxMessageSize);
    if (!*alive) co_return;
    if (!body.ok()) {
      s->stream_error = body.error().message();
      break;
    }
    auto message = decode(*body);
    if (!message.ok()) {
      s->stream_error = message.error().message();
      stream->reset();
      break;
    }
    s->inbox.push_back(std::move(message).value());
    s->notify();
  }
  s->notify();
}

template <typename Core>
asio::awaitable<std::optional<std::string>> Dcutr::drive(Core& core, std::shared_ptr<Session> s) {
  auto alive = alive_;
  bool stream_reported = false;
  for (;;) {
    // All pending actions are carried out before the next event is handed in.
    while (auto a = core.poll()) {
      if (auto* send = std::get_if<action::Send>(&*a)) {
        Status written = co_await write_message(*s->stream, send->message);
        if (!*alive) co_return std::nullopt;
        // A failed write does not end the loop; it is reported to core below like any other end of
        // the stream. An earlier error is kept.
        if (!written.ok() && !s->stream_error) s->stream_error = written.error().message();
      } else if (auto* dial = std::get_if<action::Dial>(&*a)) {
        // Set before dialling, since on_dial_failure skips sessions without it.
        s->dialling = true;
        s->dial_error.reset();
        DialOptions options;
        options.as_listener = dial->as_listener;
        options.add_known_addresses = false;
        Status started = swarm_.dial_peer(s->relayed.peer, dial->addresses, options);
        // A dial that never started is reported to core at once, and the flag is cleared so that
        // an unrelated later failure for this peer is not taken for this one.
        if (!started.ok()) {
          s->dialling = false;
          core.on_dial_failed(started.error().message(), Clock::now());
        }
      } else {
        co_return std::get<action::Finished>(*a).error;
      }
    }
    const auto now = Clock::now();
    // One event is taken per round, in order of priority. A direct connection comes first, and the
    // end of the stream waits until the inbox is empty, so messages received before it still
    // count.
    if (s->direct_up) {
      core.on_direct_connection();
    } else if (!s->inbox.empty()) {
      Message m = std::move(s->inbox.front());
      s->inbox.pop_front();
      // Observed addresses may have changed during the wait, so core gets a fresh list before it
      // can answer.
      core.set_own_addresses(offered_addresses());
      core.on_message(m, now);
    } else if (s->dial_error) {
      std::string why = std::move(*s->dial_error);
      s->dial_error.reset();
      core.on_dial_failed(why, now);
    } else if (s->stream_error && !stream_reported) {
      // stream_error stays set, so without this flag the branch would be taken every round and the
      // timer never reached.
      stream_reported = true;
      core.on_stream_closed(*s->stream_error);
    } else if (auto due = core.next_deadline(); due && now >= *due) {
      core.set_own_addresses(offered_addresses());
      core.on_timer(now);
    } else {
      // Without a deadline only notify ends the wait. Its cancellation arrives in ec instead of as
      // an exception and needs no handling, since the loop checks everything again.
      s->wake.expires_at(due ? *due : Clock::time_point::max());
      boost::system::error_code ec;
      co_await s->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!*alive) co_return std::nullopt;
    }
  }
}

void Dcutr::end_session(const std::shared_ptr<Session>& s, std::optional<std::string> error) {
  auto [first, last] = sessions_.equal_range(s->relayed.peer);
  for (auto it = first; it != last; ++it) {
    // Compared by pointer, because the peer may have other sessions that must stay.
    if (it->second == s) {
      sessions_.erase(it);
      break;
    }
  }
  s->dialling = false;
  // The reader may still wait on the stream; nothing more is said on it.
  if (s->stream) s->stream->reset();
  // New streams should take the direct connection; the relayed one is
  // limited in time and bytes anyway.
  if (!error) swarm_.close_connection(s->relayed.id);
  // An event without an error reports success.
  events_.push(Event{s->relayed.peer, std::move(error)});
}

}  // namespace kovra::p2p::dcutr
