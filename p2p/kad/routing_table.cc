/*
 * Sorts peers into buckets by their distance from the local key and decides who gets a place once
 * a bucket holds k entries. Newcomers enter through update(); when the bucket is full they may
 * wait in its single pending slot. A waiting peer moves in when remove() frees a place, or when
 * the caller runs apply_pending() after the deadline, as there is no timer inside. Until then
 * find(), entries(), closest() and size() do not see it. Lookups return pointers into the buckets,
 * so use them before the table changes again.
 */
#include "p2p/kad/routing_table.h"

#include <algorithm>

namespace kovra::p2p::kad {

namespace {

// A peer that keeps telling us new addresses replaces its oldest ones
// rather than growing its entry.
void add_address(std::vector<Multiaddr>& to, const std::optional<Multiaddr>& a) {
  // A repeated address keeps its old position, so age counts from when it was first added, not
  // last heard.
  if (!a || std::find(to.begin(), to.end(), *a) != to.end()) return;
  if (to.size() >= RoutingTable::kMaxAddresses) to.erase(to.begin());
  to.push_back(*a);
}

}  // namespace

RoutingTable::RoutingTable(const PeerId& local, std::size_t k, std::chrono::milliseconds pending_timeout)
    : local_(Key::from_peer(local)), k_(k), pending_timeout_(pending_timeout) {}

// Does not check k, so callers make room first. With disconnected d1, d2 and connected c1, placing
// a disconnected d3 gives d1, d2, d3, c1.
void RoutingTable::place(Bucket& b, RoutingEntry e) {
  if (e.connected) {
    b.entries.push_back(std::move(e));
    return;
  }
  auto first_connected =
      std::find_if(b.entries.begin(), b.entries.end(), [](const RoutingEntry& x) { return x.connected; });
  b.entries.insert(first_connected, std::move(e));
}

RoutingUpdate RoutingTable::update(const PeerId& peer, const std::optional<Multiaddr>& address, bool connected,
                                   Instant now) {
  const Key key = Key::from_peer(peer);
  const auto index = local_.distance(key).bucket_index();
  // No index means zero distance, which is the local node itself.
  if (!index) return routing_update::Refused{};
  Bucket& b = buckets_[*index];
  auto it = std::find_if(b.entries.begin(), b.entries.end(), [&](const RoutingEntry& e) { return e.peer == peer; });
  if (it != b.entries.end()) {
    // Taken out and placed again because position records how recently a peer was seen. Passing
    // connected as false does not downgrade a connected entry; set_disconnected() does that.
    RoutingEntry e = std::move(*it);
    b.entries.erase(it);
    add_address(e.addresses, address);
    // A fresh connection makes the entry the most recently seen.
    e.connected = connected || e.connected;
    place(b, std::move(e));
    return routing_update::Updated{*index};
  }
  // The deadline stays as it was, so repeated updates cannot prolong the wait. Reading front()
  // relies on remove() refilling the gap at once, which keeps a bucket with a waiting peer full.
  if (b.pending && b.pending->entry.peer == peer) {
    add_address(b.pending->entry.addresses, address);
    b.pending->entry.connected = connected;
    return routing_update::Pending{*index, b.entries.front().peer};
  }
  RoutingEntry e{peer, key, {}, connected};
  add_address(e.addresses, address);
  // Applies to newcomers; known and waiting peers were handled above and may come without an
  // address.
  if (e.addresses.empty()) return routing_update::Refused{};
  if (b.entries.size() < k_) {
    place(b, std::move(e));
    return routing_update::Inserted{*index, std::nullopt};
  }
  // A connected front means the whole bucket is connected, given the order place() keeps.
  if (b.entries.front().connected || b.pending) return routing_update::Refused{};
  b.pending = PendingEntry{std::move(e), now + pending_timeout_};
  return routing_update::Pending{*index, b.entries.front().peer};
}

void RoutingTable::set_disconnected(const PeerId& peer) {
  const auto index = local_.distance(Key::from_peer(peer)).bucket_index();
  if (!index) return;
  Bucket& b = buckets_[*index];
  auto it = std::find_if(b.entries.begin(), b.entries.end(), [&](const RoutingEntry& e) { return e.peer == peer; });
  if (it != b.entries.end()) {
    // An entry that was already disconnected also moves to the back of its group: d1, d2, c1
    // becomes d2, d1, c1 when called for d1.
    RoutingEntry e = std::move(*it);
    b.entries.erase(it);
    e.connected = false;
    // Newly disconnected: behind the entries that were disconnected longer.
    auto first_connected =
        std::find_if(b.entries.begin(), b.entries.end(), [](const RoutingEntry& x) { return x.connected; });
    b.entries.insert(first_connected, std::move(e));
  } else if (b.pending && b.pending->entry.peer == peer) {
    b.pending->entry.connected = false;
  }
}

bool RoutingTable::remove(const PeerId& peer) {
  const auto index = local_.distance(Key::from_peer(peer)).bucket_index();
  if (!index) return false;
  Bucket& b = buckets_[*index];
  auto it = std::find_if(b.entries.begin(), b.entries.end(), [&](const RoutingEntry& e) { return e.peer == peer; });
  if (it == b.entries.end()) {
    // A waiting peer is dropped too, but the result stays false because it never had a place.
    if (b.pending && b.pending->entry.peer == peer) b.pending.reset();
    return false;
  }
  b.entries.erase(it);
  if (b.pending) {
    // The waiting entry takes the free place at once.
    place(b, std::move(b.pending->entry));
    b.pending.reset();
  }
  return true;
}

std::vector<AppliedPending> RoutingTable::apply_pending(Instant now) {
  std::vector<AppliedPending> out;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    Bucket& b = buckets_[i];
    // The deadline is inclusive: queued at 1000 with a 60 s timeout, a peer is due at 61000 and
    // not at 60999.
    if (!b.pending || b.pending->deadline > now) continue;
    PendingEntry p = std::move(*b.pending);
    b.pending.reset();
    // The pending slot is already cleared, so a peer that finds the front connected loses its
    // turn. The front is judged as it is now and may differ from the peer named when the wait
    // began.
    if (b.entries.empty() || b.entries.front().connected) continue;
    PeerId evicted = b.entries.front().peer;
    b.entries.erase(b.entries.begin());
    RoutingEntry copy = p.entry;
    place(b, std::move(p.entry));
    out.push_back(AppliedPending{std::move(copy), i, std::move(evicted)});
  }
  return out;
}

const RoutingEntry* RoutingTable::find(const PeerId& peer) const {
  const auto index = local_.distance(Key::from_peer(peer)).bucket_index();
  if (!index) return nullptr;
  for (const auto& e : buckets_[*index].entries) {
    if (e.peer == peer) return &e;
  }
  return nullptr;
}

std::vector<const RoutingEntry*> RoutingTable::entries() const {
  std::vector<const RoutingEntry*> out;
  for (const auto& b : buckets_) {
    for (const auto& e : b.entries) out.push_back(&e);
  }
  return out;
}

std::vector<const RoutingEntry*> RoutingTable::closest(const Key& target, std::size_t n) const {
  // Looks at the whole table, since nearness to an arbitrary target does not follow bucket order.
  // When more than n entries exist, just the first n are put in order.
  std::vector<const RoutingEntry*> all = entries();
  auto by_distance = [&](const RoutingEntry* a, const RoutingEntry* b) {
    return a->key.distance(target) < b->key.distance(target);
  };
  if (all.size() > n) {
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), by_distance);
    all.resize(n);
  } else {
    std::sort(all.begin(), all.end(), by_distance);
  }
  return all;
}

std::size_t RoutingTable::size() const {
  std::size_t n = 0;
  for (const auto& b : buckets_) n += b.entries.size();
  return n;
}

std::optional<std::size_t> RoutingTable::closest_bucket() const {
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    // Lower indexes are nearer to the local key, with 255 the far half, so the first non-empty
    // bucket is the closest.
    if (!buckets_[i].entries.empty()) return i;
  }
  return std::nullopt;
}

}  // namespace kovra::p2p::kad
