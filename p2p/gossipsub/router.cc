#include "p2p/gossipsub/router.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "p2p/gossipsub/message.h"

namespace kovra::p2p::gossipsub {
namespace {

template <typename T>
void truncate(std::vector<T>& v, std::size_t n) {
  if (v.size() > n) v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
}

}  // namespace

bool version_of(std::string_view protocol, Version& out) {
  if (protocol == kProtocolV12) out = Version::kV12;
  else if (protocol == kProtocolV11) out = Version::kV11;
  else if (protocol == kProtocolV10) out = Version::kV10;
  else return false;
  return true;
}

Router::Router(Ed25519Keypair key, Config config, std::uint64_t rng_seed,
               std::uint64_t first_seqno, std::uint64_t now_ms)
    : key_(std::move(key)),
      self_(PeerId::from_public_key(key_.public_key())),
      config_(config),
      rng_(rng_seed),
      next_seqno_(first_seqno),
      next_heartbeat_ms_(now_ms + config.heartbeat_initial_delay_ms),
      backoff_(config.peer_state.max_departed_backoffs),
      seen_(config.seen_ttl_ms, config.max_seen_messages),
      published_(config.published_ids_ttl_ms) {
  windows_.emplace_front();
}

// ---- peers -------------------------------------------------------------

void Router::add_peer(const PeerId& peer, Version version, bool outbound) {
  if (peer == self_ || peers_.count(peer)) return;
  Peer& p = peers_[peer];
  p.version = version;
  p.outbound = outbound;
  p.dont_send = DontWantIds(config_.heartbeat_interval_ms * config_.history_length);
  backoff_.peer_returned(peer);
  if (mesh_.empty()) return;
  pb::RPC& rpc = pending(peer);
  for (const auto& [topic, mesh] : mesh_) {
    auto* sub = rpc.add_subscriptions();
    sub->set_subscribe(true);
    sub->set_topic_id(topic);
  }
  flush();
}

void Router::remove_peer(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  subscription_bytes_ -= it->second.topic_bytes;
  idontwant_bytes_ -= it->second.dont_send.bytes();
  peers_.erase(it);
  for (auto& [topic, mesh] : mesh_) mesh.erase(peer);
  pending_.erase(peer);
  if (auto waiting = deferred_.find(peer); waiting != deferred_.end()) {
    // Only the first of its RPCs can be under way.
    const Work& front = waiting->second.front();
    if (front.ihave_settled) reserved_promises_ -= front.wanted.size() - front.asked;
    deferred_.erase(waiting);
    std::erase(deferred_turns_, peer);
  }
  for (auto& [id, cached] : cache_) cached.served.erase(peer);
  // What it promised will not come; another peer's IHAVE may fetch it now.
  std::erase_if(iwant_promises_, [&](const auto& e) { return e.second.peer == peer; });
  // A backoff on a topic we follow must hold if the peer comes back
  // within it; any other has no use once the peer is gone.
  backoff_.peer_left(peer, [&](const std::string& topic) { return mesh_.count(topic) != 0; });
}

PeerStateSizes Router::peer_state_sizes() const {
  PeerStateSizes sizes;
  for (const auto& [id, peer] : peers_) {
    sizes.subscriptions += peer.topics.size();
    sizes.idontwant_ids += peer.dont_send.size();
  }
  sizes.subscription_bytes = subscription_bytes_;
  sizes.idontwant_bytes = idontwant_bytes_;
  sizes.backoffs = backoff_.size();
  sizes.departed_backoffs = backoff_.departed();
  sizes.iwant_promises = iwant_promises_.size();
  return sizes;
}

std::vector<PeerId> Router::mesh_peers(const std::string& topic) const {
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<std::string> Router::peer_topics(const PeerId& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return {};
  return {it->second.topics.begin(), it->second.topics.end()};
}

// ---- local operations ----------------------------------------------------

std::vector<PeerId> Router::publish_recipients(const std::string& topic) const {
  std::vector<PeerId> recipients;
  for (const auto& [id, peer] : peers_) {
    if (peer.topics.count(topic)) recipients.push_back(id);
  }
  if (!config_.flood_publish) {
    // Without flood publishing only the mesh would carry our messages;
    // the node always floods, so this branch merely keeps the setting honest.
    auto it = mesh_.find(topic);
    recipients = it == mesh_.end() ? std::vector<PeerId>{}
                                   : std::vector<PeerId>(it->second.begin(), it->second.end());
  }
  return recipients;
}

Result<Router::Prepared> Router::prepare_publish(const std::string& topic, ByteView data) {
  if (data.size() > config_.max_message_size) {
    return Error("message too large: " + std::to_string(data.size()) + " bytes, the limit is " +
                 std::to_string(config_.max_message_size));
  }
  if (publish_recipients(topic).empty()) return Error("insufficient peers to publish on topic " + topic);
  const std::uint64_t seqno = next_seqno_++;
  return Prepared{unsigned_message(self_, topic, data, seqno), seqno, message_id(self_, seqno)};
}

void Router::publish_signed(Prepared prepared, std::uint64_t now_ms) {
  auto m = std::make_shared<const pb::Message>(std::move(prepared.message));
  seen_.insert(prepared.id, now_ms);
  published_.insert(prepared.id, now_ms);
  cache_message(prepared.id, m);
  for (const PeerId& peer : publish_recipients(m->topic())) send_message(peer, m);
  flush();
}

Result<std::string> Router::publish(const std::string& topic, ByteView data,
                                    std::uint64_t now_ms) {
  auto prepared = prepare_publish(topic, data);
  if (!prepared.ok()) return prepared.error();
  sign_prepared(key_, prepared->message);
  std::string id = prepared->id;
  publish_signed(std::move(prepared).value(), now_ms);
  return id;
}

bool Router::subscribe(const std::string& topic, std::uint64_t now_ms) {
  if (mesh_.count(topic)) return false;
  std::set<PeerId>& mesh = mesh_[topic];
  for (auto& [id, peer] : peers_) {
    auto* sub = pending(id).add_subscriptions();
    sub->set_subscribe(true);
    sub->set_topic_id(topic);
  }
  auto candidates = graft_candidates(topic, mesh, now_ms, false);
  truncate(candidates, std::min(candidates.size(), config_.mesh_n));
  for (const PeerId& peer : candidates) {
    mesh.insert(peer);
    send_graft(peer, topic);
  }
  flush();
  return true;
}

bool Router::unsubscribe(const std::string& topic, std::uint64_t now_ms) {
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return false;
  for (auto& [id, peer] : peers_) {
    auto* sub = pending(id).add_subscriptions();
    sub->set_subscribe(false);
    sub->set_topic_id(topic);
  }
  for (const PeerId& peer : it->second) {
    send_prune(peer, topic, config_.unsubscribe_backoff_ms, now_ms);
  }
  mesh_.erase(it);
  flush();
  return true;
}

// ---- received RPCs -------------------------------------------------------

void Router::handle_rpc(const PeerId& from, pb::RPC rpc, std::uint64_t now_ms,
                        std::span<const std::optional<Verified>> checked) {
  if (!peers_.count(from)) return;
  Work work;
  work.rpc = std::move(rpc);
  work.verdicts = checked;
  work.prechecked = !checked.empty();
  auto waiting = deferred_.find(from);
  if (waiting == deferred_.end()) {
    advance(from, work, config_.control_entries_per_turn, now_ms);
    flush();
    if (work.stage == Stage::kDone) return;
    waiting = deferred_.emplace(from, std::deque<Work>()).first;
    deferred_turns_.push_back(from);
  }
  // The verdicts belong to the caller: keep a copy for the later turns.
  work.checked.assign(work.verdicts.begin(), work.verdicts.end());
  work.verdicts = work.checked;
  waiting->second.push_back(std::move(work));
}

bool Router::resume(std::uint64_t now_ms) {
  std::size_t budget = config_.control_entries_per_turn;
  while (budget > 0 && !deferred_turns_.empty()) {
    const PeerId from = deferred_turns_.front();
    deferred_turns_.pop_front();
    std::deque<Work>& queue = deferred_.at(from);
    budget = advance(from, queue.front(), budget, now_ms);
    if (queue.front().stage == Stage::kDone) queue.pop_front();
    if (queue.empty()) {
      deferred_.erase(from);
    } else {
      deferred_turns_.push_back(from);
    }
  }
  flush();
  return !deferred_turns_.empty();
}

std::size_t Router::advance(const PeerId& from, Work& work, std::size_t budget,
                            std::uint64_t now_ms) {
  Peer& peer = peers_.at(from);
  pb::RPC& rpc = work.rpc;
  const pb::ControlMessage& c = rpc.control();
  // Moving past what is done costs nothing, so an RPC whose last entry
  // used the last of the budget is still finished in this call.
  const auto past = [&work](int entries) {
    if (work.entry < entries) return false;
    work.stage = static_cast<Stage>(static_cast<int>(work.stage) + 1);
    work.entry = 0;
    work.id = 0;
    return true;
  };
  while (work.stage != Stage::kDone) {
    switch (work.stage) {
      case Stage::kSubscriptions:
        if (past(rpc.subscriptions_size())) continue;
        if (budget == 0) return 0;
        step_subscription(from, peer, rpc.subscriptions(work.entry++), now_ms);
        --budget;
        continue;
      case Stage::kMessages: {
        if (past(rpc.publish_size())) continue;
        if (budget == 0) return 0;
        const auto at = static_cast<std::size_t>(work.entry);
        const std::optional<Verified>* verdict = nullptr;
        static const std::optional<Verified> kRejected;
        if (work.prechecked) verdict = at < work.verdicts.size() ? &work.verdicts[at] : &kRejected;
        handle_message(from, *rpc.mutable_publish(work.entry++), verdict, now_ms);
        --budget;
        continue;
      }
      case Stage::kIhave: {
        if (past(c.ihave_size())) continue;
        const pb::ControlIHave& ihave = c.ihave(work.entry);
        if (!work.ihave_open) {
          if (budget == 0) return 0;
          open_ihave(peer, ihave, work);
          --budget;
        }
        const int examined =
            work.ihave_examined ? static_cast<int>(std::min<std::size_t>(
                                      static_cast<std::size_t>(ihave.message_ids_size()), config_.max_ihave_length))
                                : 0;
        for (; work.id < examined && budget > 0; ++work.id, --budget) {
          examine_ihave_id(ihave.message_ids(work.id), work, now_ms);
        }
        if (work.id < examined) return 0;
        if (!work.ihave_settled) settle_ihave(peer, work);
        for (; work.asked < work.wanted.size() && budget > 0; --budget) ask(from, work, now_ms);
        if (work.asked < work.wanted.size()) return 0;
        close_ihave(from, work);
        ++work.entry;
        work.id = 0;
        continue;
      }
      case Stage::kIwant: {
        if (past(c.iwant_size())) continue;
        const pb::ControlIWant& iwant = c.iwant(work.entry);
        for (; work.id < iwant.message_ids_size() && budget > 0; ++work.id, --budget) {
          serve_iwant(from, iwant.message_ids(work.id));
        }
        if (work.id < iwant.message_ids_size()) return 0;
        ++work.entry;
        work.id = 0;
        continue;
      }
      case Stage::kGraft:
        if (past(c.graft_size())) continue;
        if (budget == 0) return 0;
        handle_graft(from, peer, c.graft(work.entry++).topic_id(), now_ms);
        --budget;
        continue;
      case Stage::kPrune:
        if (past(c.prune_size())) continue;
        if (budget == 0) return 0;
        handle_prune(from, c.prune(work.entry++), now_ms);
        --budget;
        continue;
      case Stage::kIdontwant: {
        if (past(c.idontwant_size())) continue;
        const pb::ControlIDontWant& dw = c.idontwant(work.entry);
        bool more = true;
        for (; more && work.id < dw.message_ids_size() && budget > 0; ++work.id, --budget) {
          more = take_idontwant(peer, dw.message_ids(work.id), now_ms);
        }
        if (more && work.id < dw.message_ids_size()) return 0;
        ++work.entry;
        work.id = 0;
        continue;
      }
      case Stage::kDone:
        break;
    }
  }
  return budget;
}

void Router::step_subscription(const PeerId& from, Peer& peer, const pb::RPC::SubOpts& sub,
                               std::uint64_t now_ms) {
  const std::string& topic = sub.topic_id();
  if (sub.subscribe()) {
    if (!add_subscription(peer, topic)) return;
    events_.push_back(PeerSubscribed{from, topic});
    // A newcomer fills a thin mesh at once rather than a heartbeat later.
    auto mesh = mesh_.find(topic);
    if (mesh != mesh_.end() && mesh->second.size() < config_.mesh_n_low &&
        !in_backoff(topic, from, now_ms, true)) {
      mesh->second.insert(from);
      send_graft(from, topic);
    }
  } else {
    auto known = peer.topics.find(topic);
    if (known == peer.topics.end()) return;
    drop_subscription(peer, known);
    events_.push_back(PeerUnsubscribed{from, topic});
    if (auto mesh = mesh_.find(topic); mesh != mesh_.end()) mesh->second.erase(from);
  }
}

bool Router::add_subscription(Peer& peer, const std::string& topic) {
  const PeerStateLimits& limits = config_.peer_state;
  const std::size_t cost = topic.size() + kEntryOverhead;
  // Topics we follow are few and of our choosing, so they are always
  // recorded; any other is held to the bounds, and one past them is
  // ignored rather than refused: honest peers never come near them.
  const bool followed = mesh_.count(topic) != 0;
  if (!followed && (topic.size() > limits.max_topic_length ||
                    peer.topics.size() >= limits.max_topics_per_peer ||
                    subscription_bytes_ + cost > limits.max_subscription_bytes)) {
    return false;
  }
  if (!peer.topics.insert(topic).second) return false;
  peer.topic_bytes += cost;
  subscription_bytes_ += cost;
  return true;
}

void Router::drop_subscription(Peer& peer, std::set<std::string>::iterator topic) {
  const std::size_t cost = topic->size() + kEntryOverhead;
  peer.topic_bytes -= cost;
  subscription_bytes_ -= cost;
  peer.topics.erase(topic);
}

std::optional<std::string> Router::wants(const pb::Message& m) const {
  // Messages of topics we do not follow are neither delivered nor relayed.
  if (!mesh_.count(m.topic())) return std::nullopt;
  auto claim = claimed_origin(m);
  if (!claim || claim->source == self_) return std::nullopt;
  if (seen_.contains(claim->id) || published_.contains(claim->id)) return std::nullopt;
  return std::move(claim->id);
}

void Router::handle_message(const PeerId& from, pb::Message& received, const std::optional<Verified>* checked,
                            std::uint64_t now_ms) {
  const pb::Message& m = received;
  Result<Verified> verified = Error("signature check failed");
  if (checked == nullptr) {
    // Duplicates are the common case in a mesh; they are dropped before
    // the signature check, which is the expensive part.
    if (!wants(m)) return;
    verified = verify_message(m, config_.max_message_size);
  } else {
    // Checked elsewhere against an earlier state: the proven id tells
    // whether a copy arrived meanwhile, without parsing the source again.
    if (!*checked || !mesh_.count(m.topic())) return;
    const std::string& id = (*checked)->id;
    if ((*checked)->source == self_ || seen_.contains(id) || published_.contains(id)) return;
    verified = **checked;
  }
  if (!verified.ok()) return;
  const Digest digest = seen_.digest(verified->id);
  iwant_promises_.erase(digest);
  if (!seen_.insert(digest, now_ms)) return;

  // From here on the message is ours to keep: moved, not copied, into the
  // one shared copy that the cache and every forward use.
  auto shared = std::make_shared<const pb::Message>(std::move(received));
  const pb::Message& kept = *shared;
  cache_message(verified->id, shared);
  if (kept.data().size() > config_.idontwant_message_size_threshold) {
    for (const PeerId& peer : mesh_.at(kept.topic())) {
      if (peer == from || peer == verified->source) continue;
      if (peers_.at(peer).version != Version::kV12) continue;
      pending(peer).mutable_control()->add_idontwant()->add_message_ids(verified->id);
    }
  }
  forward(verified->id, shared, from, verified->source);
  events_.push_back(ReceivedMessage{from, verified->id, verified->source, to_bytes(kept.data()),
                                    verified->seqno, kept.topic()});
}

std::size_t Router::ihave_room(const Peer& peer) const {
  // Each peer may earn IWANTs up to the IHAVE limit per heartbeat, and
  // all of them together only as many as we wait for at once.
  const std::size_t max_promises = config_.peer_state.max_iwant_promises;
  return std::min(
      config_.max_ihave_length - std::min(config_.max_ihave_length, peer.iwant_ids_this_beat),
      max_promises - std::min(max_promises, iwant_promises_.size() + reserved_promises_));
}

void Router::open_ihave(Peer& peer, const pb::ControlIHave& ihave, Work& work) {
  work.ihave_open = true;
  work.ihave_examined = false;
  if (++peer.ihaves_this_beat > config_.max_ihave_messages) return;
  if (!mesh_.count(ihave.topic_id())) return;
  // Nothing could be asked for: the ids are not worth looking up. Nor are
  // more of them than one heartbeat's IWANTs of a peer, which is all an
  // honest peer announces; a longer list would cost a lookup an id.
  work.ihave_room = ihave_room(peer);
  work.ihave_examined = work.ihave_room != 0;
}

void Router::examine_ihave_id(const std::string& id, Work& work, std::uint64_t now_ms) {
  // An id too long to name a message is not worth asking for.
  if (id.size() > kMaxMessageIdLength) return;
  const Digest digest = seen_.digest(id);
  if (seen_.contains(digest)) return;
  auto promise = iwant_promises_.find(digest);
  if (promise != iwant_promises_.end() && promise->second.deadline_ms > now_ms) return;
  // Each id once, in the order the IHAVE lists them.
  if (!work.wanted_digests.insert(digest).second) return;
  work.wanted.push_back(Wanted{id, digest});
}

void Router::settle_ihave(Peer& peer, Work& work) {
  work.ihave_settled = true;
  work.asked = 0;
  std::unordered_set<Digest, DigestHash>().swap(work.wanted_digests);
  std::vector<Wanted>& wanted = work.wanted;
  // Other peers' IHAVEs may have taken promises while this one was looked
  // through over several turns.
  const std::size_t room = std::min(work.ihave_room, ihave_room(peer));
  if (wanted.size() > room) {
    shuffle(wanted);
    truncate(wanted, room);
  }
  peer.iwant_ids_this_beat += wanted.size();
  reserved_promises_ += wanted.size();
}

void Router::ask(const PeerId& from, Work& work, std::uint64_t now_ms) {
  Wanted& wanted = work.wanted[work.asked++];
  --reserved_promises_;
  iwant_promises_.insert_or_assign(wanted.digest, Promise{now_ms + config_.iwant_followup_ms, from});
  work.iwant.add_message_ids(std::move(wanted.id));
}

void Router::close_ihave(const PeerId& from, Work& work) {
  work.ihave_open = false;
  work.ihave_settled = false;
  std::vector<Wanted>().swap(work.wanted);
  work.asked = 0;
  if (work.iwant.message_ids_size() == 0) return;
  pending(from).mutable_control()->add_iwant()->Swap(&work.iwant);
  work.iwant.Clear();
}

void Router::serve_iwant(const PeerId& from, const std::string& id) {
  auto it = cache_.find(id);
  if (it == cache_.end() || !live(it->second)) return;
  std::size_t& served = it->second.served[from];
  if (served >= config_.gossip_retransmission) return;
  ++served;
  send_message(from, it->second.message);
}

void Router::handle_graft(const PeerId& from, Peer& peer, const std::string& topic,
                          std::uint64_t now_ms) {
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) {
    // Not a topic of ours: refused, and nothing kept, since no graft of
    // ours on it can follow. A topic no honest peer names, or a flood of
    // them, is not answered.
    if (topic.size() <= config_.peer_state.max_topic_length &&
        ++peer.unfollowed_grafts_this_beat <= config_.peer_state.max_unfollowed_graft_replies) {
      queue_prune(from, topic, config_.prune_backoff_ms);
    }
    return;
  }
  std::set<PeerId>& mesh = it->second;
  if (mesh.count(from)) return;
  // A GRAFT inside the backoff breaks the protocol. Without peer scoring
  // the only answer is to refuse again and restart the backoff.
  if (in_backoff(topic, from, now_ms, false) ||
      (mesh.size() >= config_.mesh_n_high && !peer.outbound)) {
    send_prune(from, topic, config_.prune_backoff_ms, now_ms);
    return;
  }
  mesh.insert(from);
}

void Router::handle_prune(const PeerId& from, const pb::ControlPrune& prune,
                          std::uint64_t now_ms) {
  // A backoff matters only where we might graft: on topics we follow.
  auto it = mesh_.find(prune.topic_id());
  if (it == mesh_.end()) return;
  it->second.erase(from);
  // Peer exchange is off: the offered peers are ignored.
  const std::uint64_t max_s = config_.peer_state.max_prune_backoff_ms / 1000;
  const std::uint64_t backoff_ms = prune.has_backoff()
                                       ? std::min<std::uint64_t>(prune.backoff(), max_s) * 1000
                                       : config_.prune_backoff_ms;
  set_backoff(prune.topic_id(), from, now_ms + backoff_ms);
}

bool Router::take_idontwant(Peer& peer, const std::string& id, std::uint64_t now_ms) {
  // No message has a longer id, so there is nothing to hold back.
  if (id.size() > kMaxMessageIdLength) return true;
  const PeerStateLimits& limits = config_.peer_state;
  const std::size_t cost = DontWantIds::cost(id);
  if (peer.dont_send.size() >= config_.max_idontwant_per_peer ||
      peer.dont_send.bytes() + cost > limits.max_idontwant_bytes_per_peer ||
      idontwant_bytes_ + cost > limits.max_idontwant_bytes) {
    return false;
  }
  if (peer.dont_send.insert(id, now_ms)) idontwant_bytes_ += cost;
  return true;
}

// ---- forwarding and caching ----------------------------------------------

namespace {

// What one cached message holds: its fields, its id twice (map key and
// window), and the nodes and control blocks around them.
std::size_t footprint(const std::string& id, const pb::Message& m) {
  return 2 * id.size() + m.from().size() + m.data().size() + m.seqno().size() + m.topic().size() +
         m.signature().size() + m.key().size() + 256;
}

}  // namespace

void Router::cache_message(const std::string& id, const SharedMessage& m) {
  // A flood of valid messages would otherwise fill the cache with as many
  // heartbeats' worth as it can send: past the byte bound the oldest
  // messages go early, so the newest are still there to be served.
  const std::size_t bytes = footprint(id, *m);
  while (cache_bytes_ + bytes > config_.max_cache_bytes && cached_messages() != 0) drop_oldest_cached();
  if (cache_bytes_ + bytes > config_.max_cache_bytes) return;
  if (!cache_.emplace(id, Cached{m, {}, shifts_}).second) return;
  cache_bytes_ += bytes;
  windows_.front().ids.push_back(id);
  windows_.front().bytes += bytes;
}

void Router::drop_oldest_cached() {
  for (auto w = windows_.rbegin(); w != windows_.rend(); ++w) {
    if (w->ids.empty()) continue;
    auto it = cache_.find(w->ids.front());
    const std::size_t bytes = footprint(it->first, *it->second.message);
    cache_bytes_ -= bytes;
    w->bytes -= bytes;
    cache_.erase(it);
    w->ids.pop_front();
    return;
  }
}

void Router::forward(const std::string& id, const SharedMessage& m,
                     const PeerId& from, const PeerId& source) {
  for (const PeerId& peer : mesh_.at(m->topic())) {
    if (peer == from || peer == source) continue;
    if (peers_.at(peer).dont_send.contains(id)) continue;
    send_message(peer, m);
  }
}

// ---- heartbeat -----------------------------------------------------------

void Router::heartbeat(std::uint64_t now_ms) {
  ++heartbeat_ticks_;
  next_heartbeat_ms_ = now_ms + config_.heartbeat_interval_ms;
  for (auto& [id, peer] : peers_) {
    peer.ihaves_this_beat = 0;
    peer.iwant_ids_this_beat = 0;
    peer.unfollowed_grafts_this_beat = 0;
    idontwant_bytes_ -= peer.dont_send.expire(now_ms);
  }
  backoff_.expire(now_ms, config_.backoff_slack_heartbeats * config_.heartbeat_interval_ms);
  std::erase_if(iwant_promises_, [&](const auto& e) { return e.second.deadline_ms <= now_ms; });
  seen_.expire(now_ms);
  published_.expire(now_ms);

  // Opportunistic grafting replaces low-scoring mesh peers; with scoring
  // off every peer scores the same, so it never has a reason to act.
  // There are no explicit peers to check either.
  for (auto& [topic, mesh] : mesh_) maintain_mesh(topic, mesh, now_ms);
  emit_gossip(now_ms);
  shift_cache();
  flush();
}

void Router::maintain_mesh(const std::string& topic, std::set<PeerId>& mesh,
                           std::uint64_t now_ms) {
  if (mesh.size() < config_.mesh_n_low) {
    auto candidates = graft_candidates(topic, mesh, now_ms, false);
    truncate(candidates, std::min(candidates.size(), config_.mesh_n - mesh.size()));
    for (const PeerId& peer : candidates) {
      mesh.insert(peer);
      send_graft(peer, topic);
    }
  }
  if (mesh.size() > config_.mesh_n_high) {
    std::vector<PeerId> members(mesh.begin(), mesh.end());
    shuffle(members);
    // Keep D peers, at least D_out of them outbound when we have that many.
    std::stable_partition(members.begin(), members.end(),
                          [&](const PeerId& p) { return peers_.at(p).outbound; });
    std::size_t outbound = 0;
    for (const PeerId& p : members) outbound += peers_.at(p).outbound ? 1 : 0;
    const std::size_t keep_outbound = std::min(outbound, config_.mesh_outbound_min);
    std::vector<PeerId> keep(members.begin(), members.begin() + keep_outbound);
    std::vector<PeerId> rest(members.begin() + keep_outbound, members.end());
    shuffle(rest);
    for (const PeerId& p : rest) {
      if (keep.size() < config_.mesh_n) {
        keep.push_back(p);
      } else {
        mesh.erase(p);
        send_prune(p, topic, config_.prune_backoff_ms, now_ms);
      }
    }
  }
  if (mesh.size() >= config_.mesh_n_low) {
    std::size_t outbound = 0;
    for (const PeerId& p : mesh) outbound += peers_.at(p).outbound ? 1 : 0;
    if (outbound < config_.mesh_outbound_min) {
      auto candidates = graft_candidates(topic, mesh, now_ms, true);
      truncate(candidates, std::min(candidates.size(), config_.mesh_outbound_min - outbound));
      for (const PeerId& peer : candidates) {
        mesh.insert(peer);
        send_graft(peer, topic);
      }
    }
  }
}

void Router::emit_gossip(std::uint64_t now_ms) {
  (void)now_ms;
  // Gossip goes only to subscribed peers outside the mesh; when a topic has
  // none, its cached ids need not even be collected, which spares a busy
  // router a pass over thousands of ids per heartbeat.
  std::map<std::string, std::vector<PeerId>> candidates_by_topic;
  for (const auto& [topic, mesh] : mesh_) {
    std::vector<PeerId> candidates;
    for (const auto& [id, peer] : peers_) {
      if (peer.topics.count(topic) && !mesh.count(id)) candidates.push_back(id);
    }
    if (!candidates.empty()) candidates_by_topic.emplace(topic, std::move(candidates));
  }
  if (candidates_by_topic.empty()) return;
  std::map<std::string, std::vector<std::string>> ids_by_topic;
  const std::size_t windows = std::min(config_.history_gossip, windows_.size());
  for (std::size_t w = 0; w < windows; ++w) {
    for (const std::string& id : windows_[w].ids) {
      const std::string& topic = cache_.at(id).message->topic();
      if (candidates_by_topic.count(topic)) ids_by_topic[topic].push_back(id);
    }
  }
  for (auto& [topic, ids] : ids_by_topic) {
    std::vector<PeerId>& candidates = candidates_by_topic.at(topic);
    shuffle(candidates);
    const auto factor = static_cast<std::size_t>(
        std::floor(config_.gossip_factor * static_cast<double>(candidates.size())));
    truncate(candidates, std::min(candidates.size(), std::max(config_.gossip_lazy, factor)));
    for (const PeerId& peer : candidates) {
      std::vector<std::string> chosen = ids;
      if (chosen.size() > config_.max_ihave_length) {
        shuffle(chosen);
        truncate(chosen, config_.max_ihave_length);
      }
      auto* ihave = pending(peer).mutable_control()->add_ihave();
      ihave->set_topic_id(topic);
      for (const std::string& id : chosen) ihave->add_message_ids(id);
    }
  }
}

void Router::shift_cache() {
  windows_.emplace_front();
  ++shifts_;
  while (windows_.size() > config_.history_length) {
    Window& old = windows_.back();
    cache_bytes_ -= old.bytes;
    retired_bytes_ += old.bytes;
    retired_count_ += old.ids.size();
    retiring_.push_back(std::move(old));
    windows_.pop_back();
  }
}

bool Router::release_retired(std::size_t max_messages) {
  for (std::size_t n = 0; n < max_messages && !retiring_.empty();) {
    Window& w = retiring_.front();
    if (w.ids.empty()) {
      retiring_.pop_front();
      continue;
    }
    auto it = cache_.find(w.ids.front());
    if (it != cache_.end() && !live(it->second)) {
      retired_bytes_ -= footprint(it->first, *it->second.message);
      cache_.erase(it);
    }
    w.ids.pop_front();
    --retired_count_;
    ++n;
  }
  while (!retiring_.empty() && retiring_.front().ids.empty()) retiring_.pop_front();
  if (retiring_.empty()) std::deque<Window>().swap(retiring_);
  return !retiring_.empty();
}

// ---- helpers -------------------------------------------------------------

std::vector<PeerId> Router::graft_candidates(const std::string& topic,
                                             const std::set<PeerId>& mesh, std::uint64_t now_ms,
                                             bool outbound_only) {
  std::vector<PeerId> out;
  for (const auto& [id, peer] : peers_) {
    if (!peer.topics.count(topic) || mesh.count(id)) continue;
    if (outbound_only && !peer.outbound) continue;
    if (in_backoff(topic, id, now_ms, true)) continue;
    out.push_back(id);
  }
  shuffle(out);
  return out;
}

bool Router::in_backoff(const std::string& topic, const PeerId& peer, std::uint64_t now_ms,
                        bool with_slack) const {
  const std::uint64_t slack =
      with_slack ? config_.backoff_slack_heartbeats * config_.heartbeat_interval_ms : 0;
  return backoff_.active(topic, peer, now_ms, slack);
}

void Router::set_backoff(const std::string& topic, const PeerId& peer, std::uint64_t until_ms) {
  backoff_.set(topic, peer, until_ms);
}

void Router::send_graft(const PeerId& peer, const std::string& topic) {
  pending(peer).mutable_control()->add_graft()->set_topic_id(topic);
}

void Router::send_prune(const PeerId& peer, const std::string& topic, std::uint64_t backoff_ms,
                        std::uint64_t now_ms) {
  set_backoff(topic, peer, now_ms + backoff_ms);
  queue_prune(peer, topic, backoff_ms);
}

void Router::queue_prune(const PeerId& peer, const std::string& topic, std::uint64_t backoff_ms) {
  auto* prune = pending(peer).mutable_control()->add_prune();
  prune->set_topic_id(topic);
  auto it = peers_.find(peer);
  if (it != peers_.end() && it->second.version != Version::kV10) prune->set_backoff(backoff_ms / 1000);
}

void Router::flush() {
  for (auto& [peer, out] : pending_) {
    outbound_.push_back(Outbound{peer, std::move(out.rpc), std::move(out.publish)});
  }
  pending_.clear();
}

std::optional<Outbound> Router::poll_outbound() {
  if (outbound_.empty()) return std::nullopt;
  Outbound out = std::move(outbound_.front());
  outbound_.pop_front();
  return out;
}

std::optional<Event> Router::poll_event() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

}  // namespace kovra::p2p::gossipsub
