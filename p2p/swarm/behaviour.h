#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "p2p/core/async_stream.h"
#include "p2p/swarm/types.h"

namespace kovra::p2p {

class Swarm;

// A protocol member of the swarm. The swarm tells it about connections
// and hands it the inbound streams of its protocols; the member reports
// what happened through its own event queue, polled by a Composition.
class Behaviour {
 public:
  virtual ~Behaviour() = default;

  // Protocol ids this member serves on inbound streams.
  virtual std::vector<std::string> inbound_protocols() const { return {}; }
  virtual void on_inbound_stream(const ConnectionInfo& conn, const std::string& protocol,
                                 std::shared_ptr<AsyncStream> stream) {
    (void)conn, (void)protocol;
    stream->reset();
  }
  virtual void on_connection_established(const ConnectionInfo& conn) { (void)conn; }
  virtual void on_connection_closed(const ConnectionInfo& conn) { (void)conn; }
  // True while this member needs conn open even without streams (a relay
  // holding the peer's reservation, say); the idle time-out then waits.
  virtual bool keeps_alive(const ConnectionInfo& conn) const {
    (void)conn;
    return false;
  }
  // A dial failed; peer is set when the dial named one.
  virtual void on_dial_failure(const std::optional<PeerId>& peer, const std::string& error) {
    (void)peer, (void)error;
  }
  // A dial started with Swarm::dial (connection is the id it returned)
  // failed; called after on_dial_failure.
  virtual void on_dial_error(ConnectionId connection, const std::string& error) { (void)connection, (void)error; }
  // Peers reach us at address, as confirmed (by AutoNAT), or no longer do.
  virtual void on_external_address_confirmed(const Multiaddr& address) { (void)address; }
  virtual void on_external_address_expired(const Multiaddr& address) { (void)address; }
  // A peer at observer saw us at address (identify's observed address): a
  // guess at where others might reach us, worth confirming, not yet
  // confirmed.
  virtual void on_new_external_address_candidate(const Multiaddr& address, const Multiaddr& observer) {
    (void)address, (void)observer;
  }
  // Addresses this member knows for peer, offered when it is dialled.
  virtual std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) const {
    (void)peer;
    return {};
  }
};

// A member's pending events. push() wakes whoever waits on the swarm.
template <typename E>
class EventQueue {
 public:
  explicit EventQueue(Signal& waker) : waker_(waker) {}
  void push(E e) {
    events_.push_back(std::move(e));
    waker_.notify();
  }
  std::optional<E> poll() {
    if (events_.empty()) return std::nullopt;
    E e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  bool empty() const { return events_.empty(); }

 private:
  Signal& waker_;
  std::deque<E> events_;
};

// Several members polled as one, in declaration order: when more than one
// has an event ready, the earlier member's comes first. Each member type
// must offer `Event` and `std::optional<Event> poll()`. A null member is
// absent: it is skipped.
template <typename... Members>
class Composition {
 public:
  using Event = std::variant<typename Members::Event...>;

  explicit Composition(Members*... members) : members_(members...) {}

  std::optional<Event> poll() { return poll_from<0>(); }

 private:
  template <std::size_t I>
  std::optional<Event> poll_from() {
    if constexpr (I == sizeof...(Members)) {
      return std::nullopt;
    } else {
      if (auto* m = std::get<I>(members_)) {
        if (auto e = m->poll()) return Event(std::in_place_index<I>, std::move(*e));
      }
      return poll_from<I + 1>();
    }
  }

  std::tuple<Members*...> members_;
};

}  // namespace kovra::p2p
