#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/core/keys.h"
#include "p2p/core/peer_id.h"
#include "p2p/gossipsub/config.h"
#include "p2p/gossipsub/dont_want_ids.h"
#include "p2p/gossipsub/keyed_digest.h"
#include "p2p/gossipsub/message.h"
#include "p2p/gossipsub/outbound.h"
#include "p2p/gossipsub/peer_state_limits.h"
#include "p2p/gossipsub/rpc.pb.h"
#include "p2p/gossipsub/seen_cache.h"
#include "p2p/gossipsub/time_cache.h"
#include "p2p/gossipsub/topic_backoff.h"

namespace kovra::p2p::gossipsub {

// A message that passed validation and was seen for the first time.
struct ReceivedMessage {
  PeerId propagation_source;  // the peer that handed it to us
  std::string message_id;
  PeerId source;  // the peer that signed it
  Bytes data;
  std::uint64_t sequence_number = 0;
  std::string topic;
};

struct PeerSubscribed {
  PeerId peer;
  std::string topic;
};

struct PeerUnsubscribed {
  PeerId peer;
  std::string topic;
};

// A connected peer offered none of our protocol versions. The router never
// emits it; the swarm driver does.
struct PeerNotSupported {
  PeerId peer;
};

using Event = std::variant<ReceivedMessage, PeerSubscribed, PeerUnsubscribed, PeerNotSupported>;

// The gossipsub router as a state machine: the driver reports peers,
// received RPCs and the time, and drains the RPCs to send and the events.
// It never reads a clock or touches a socket; all randomness comes from
// the seed, so a run is reproducible.
class Router {
 public:
  // first_seqno should differ across restarts of the same key (the driver
  // passes the wall clock in nanoseconds) so that peers' seen caches do
  // not swallow our first messages after a restart. now_ms is the clock
  // every later call uses.
  Router(Ed25519Keypair key, Config config, std::uint64_t rng_seed, std::uint64_t first_seqno,
         std::uint64_t now_ms);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  const PeerId& local_peer_id() const { return self_; }

  // A peer whose gossipsub stream speaks version. outbound: we dialled it
  // (counts towards D_out). A peer added twice keeps its first entry.
  void add_peer(const PeerId& peer, Version version, bool outbound);
  void remove_peer(const PeerId& peer);

  // An RPC read from peer. RPCs of peers not added are ignored. Without
  // checked, the router verifies each message itself; with it, checked[i]
  // is the outcome of verify_message() for rpc.publish(i) (nullopt: failed
  // or not checked), so signatures can be checked elsewhere first.
  // The RPC is taken by value so that accepted messages move into the
  // cache instead of being copied.
  //
  // One call does at most Config::control_entries_per_turn entries of
  // work (a subscription, a message, an examined IHAVE id, an IWANT or
  // IDONTWANT id, a GRAFT, a PRUNE); the rest of the RPC waits for
  // resume(), and so does every later RPC of the same peer, so that its
  // RPCs are still handled in order and as a whole would have been.
  void handle_rpc(const PeerId& peer, pb::RPC rpc, std::uint64_t now_ms,
                  std::span<const std::optional<Verified>> checked = {});
  // Continues the RPCs left for later, peers in turn, up to
  // control_entries_per_turn entries in all; true while more wait.
  bool resume(std::uint64_t now_ms);
  // Whether some, or peer's, RPCs wait for resume().
  bool has_deferred() const { return !deferred_turns_.empty(); }
  bool has_deferred(const PeerId& peer) const { return deferred_.count(peer) != 0; }

  // The id of m when it would be worth verifying now: a topic we follow,
  // a source other than us, and an id neither seen nor published.
  std::optional<std::string> wants(const pb::Message& m) const;

  // Signs and floods data to every peer subscribed to topic. Returns the
  // message id; fails when data is over the size limit or no peer can
  // receive it.
  Result<std::string> publish(const std::string& topic, ByteView data, std::uint64_t now_ms);

  // publish() in two steps, so that the signing can happen elsewhere in
  // between: prepare_publish() makes the checks and returns the message,
  // complete but unsigned, with its id; publish_signed() takes it back
  // signed (sign_prepared()) and floods it to the peers subscribed by
  // then. Prepared messages must come back in the order they were made.
  struct Prepared {
    pb::Message message;
    std::uint64_t seqno = 0;
    std::string id;
  };
  Result<Prepared> prepare_publish(const std::string& topic, ByteView data);
  void publish_signed(Prepared prepared, std::uint64_t now_ms);

  // False when already (un)subscribed.
  bool subscribe(const std::string& topic, std::uint64_t now_ms);
  bool unsubscribe(const std::string& topic, std::uint64_t now_ms);

  // When heartbeat() is due next.
  std::uint64_t next_heartbeat_ms() const { return next_heartbeat_ms_; }
  // Runs one heartbeat: mesh upkeep, gossip, cache rotation, expiries.
  // The messages that leave the cache are no longer served at once, but
  // are freed by release_retired, so that the caller can spread a flood's
  // window of thousands of messages over several turns.
  void heartbeat(std::uint64_t now_ms);
  // Frees up to max_messages of what left the cache; true while more wait.
  bool release_retired(std::size_t max_messages);

  std::optional<Outbound> poll_outbound();
  std::optional<Event> poll_event();

  // Introspection for the node and tests.
  bool is_subscribed(const std::string& topic) const { return mesh_.count(topic) != 0; }
  std::vector<PeerId> mesh_peers(const std::string& topic) const;
  std::vector<std::string> peer_topics(const PeerId& peer) const;
  // What peers made us keep, all of them together.
  PeerStateSizes peer_state_sizes() const;
  const SeenCache& seen() const { return seen_; }
  std::size_t cached_messages() const { return cache_.size() - retired_count_; }
  // What the cache holds, with what has left it and is not yet freed.
  std::size_t cached_bytes() const { return cache_bytes_ + retired_bytes_; }
  std::size_t retired_messages() const { return retired_count_; }

 private:
  struct Peer {
    Version version = Version::kV10;
    bool outbound = false;
    std::set<std::string> topics;
    std::size_t topic_bytes = 0;  // what topics takes, as subscription_bytes_ counts it
    std::size_t ihaves_this_beat = 0;
    std::size_t iwant_ids_this_beat = 0;
    std::size_t unfollowed_grafts_this_beat = 0;
    DontWantIds dont_send;
  };
  // An id we asked a peer for, and when it is late.
  struct Promise {
    std::uint64_t deadline_ms = 0;
    PeerId peer;
  };
  struct Cached {
    SharedMessage message;
    std::map<PeerId, std::size_t> served;
    std::uint64_t window = 0;  // the shift_cache() count when it came
  };
  // One heartbeat's messages in the cache, and their bytes as the router
  // counts them.
  struct Window {
    std::deque<std::string> ids;
    std::size_t bytes = 0;
  };

  // An RPC as far as it has been handled. The stages follow the order in
  // which a whole RPC is handled; within a stage, entry is the repeated
  // field's index and id the index inside an IHAVE, IWANT or IDONTWANT.
  struct Wanted {
    std::string id;
    Digest digest;  // seen_'s digest of id
  };
  enum class Stage { kSubscriptions, kMessages, kIhave, kIwant, kGraft, kPrune, kIdontwant, kDone };
  struct Work {
    pb::RPC rpc;
    std::vector<std::optional<Verified>> checked;  // kept only once deferred
    std::span<const std::optional<Verified>> verdicts;
    bool prechecked = false;
    Stage stage = Stage::kSubscriptions;
    int entry = 0;
    int id = 0;
    // The IHAVE under way: whether it is looked at, what it may ask for,
    // and the ids found worth asking for so far.
    bool ihave_open = false;
    bool ihave_examined = false;
    std::size_t ihave_room = 0;
    std::vector<Wanted> wanted;
    std::unordered_set<Digest, DigestHash> wanted_digests;  // what wanted holds
    // Once looked through, wanted is settled: its first asked ids are
    // promised and in iwant.
    bool ihave_settled = false;
    std::size_t asked = 0;
    pb::ControlIWant iwant;
  };
  // Handles work up to budget entries; returns what is left of budget.
  std::size_t advance(const PeerId& from, Work& work, std::size_t budget, std::uint64_t now_ms);
  void step_subscription(const PeerId& from, Peer& peer, const pb::RPC::SubOpts& sub,
                         std::uint64_t now_ms);
  // Records peer's subscription to topic unless it passes a bound; false
  // when already recorded or not admitted.
  bool add_subscription(Peer& peer, const std::string& topic);
  void drop_subscription(Peer& peer, std::set<std::string>::iterator topic);
  void handle_message(const PeerId& from, pb::Message& m, const std::optional<Verified>* checked,
                      std::uint64_t now_ms);
  // An IHAVE in steps: whether it is looked at and what it may ask for,
  // its ids one at a time, which of them to ask for, the promise of each
  // (one at a time too: each allocates), and the IWANT they make.
  void open_ihave(Peer& peer, const pb::ControlIHave& ihave, Work& work);
  void examine_ihave_id(const std::string& id, Work& work, std::uint64_t now_ms);
  void settle_ihave(Peer& peer, Work& work);
  void ask(const PeerId& from, Work& work, std::uint64_t now_ms);
  void close_ihave(const PeerId& from, Work& work);
  std::size_t ihave_room(const Peer& peer) const;
  void serve_iwant(const PeerId& from, const std::string& id);
  void handle_graft(const PeerId& from, Peer& peer, const std::string& topic,
                    std::uint64_t now_ms);
  void handle_prune(const PeerId& from, const pb::ControlPrune& prune, std::uint64_t now_ms);
  // False once the peer's IDONTWANT ids are at a bound: the rest of that
  // IDONTWANT is not looked at.
  bool take_idontwant(Peer& peer, const std::string& id, std::uint64_t now_ms);

  void maintain_mesh(const std::string& topic, std::set<PeerId>& mesh, std::uint64_t now_ms);
  void emit_gossip(std::uint64_t now_ms);
  void shift_cache();
  void drop_oldest_cached();
  // Whether c is still in one of the windows, rather than waiting to be
  // freed.
  bool live(const Cached& c) const { return shifts_ - c.window < windows_.size(); }

  std::vector<PeerId> publish_recipients(const std::string& topic) const;
  void cache_message(const std::string& id, const SharedMessage& m);
  void forward(const std::string& id, const SharedMessage& m,
               const PeerId& from, const PeerId& source);
  // Peers subscribed to topic, outside the mesh and any backoff (with
  // slack), sorted and then shuffled.
  std::vector<PeerId> graft_candidates(const std::string& topic, const std::set<PeerId>& mesh,
                                       std::uint64_t now_ms, bool outbound_only);
  bool in_backoff(const std::string& topic, const PeerId& peer, std::uint64_t now_ms,
                  bool with_slack) const;
  void set_backoff(const std::string& topic, const PeerId& peer, std::uint64_t until_ms);

  void send_graft(const PeerId& peer, const std::string& topic);
  void send_prune(const PeerId& peer, const std::string& topic, std::uint64_t backoff_ms,
                  std::uint64_t now_ms);
  // The PRUNE alone, without the backoff send_prune() records.
  void queue_prune(const PeerId& peer, const std::string& topic, std::uint64_t backoff_ms);
  // What flush() turns into one Outbound per peer.
  struct Pending {
    pb::RPC rpc;
    std::vector<SharedMessage> publish;
  };
  pb::RPC& pending(const PeerId& peer) { return pending_[peer].rpc; }
  void send_message(const PeerId& peer, const SharedMessage& m) {
    pending_[peer].publish.push_back(m);
  }
  void flush();

  template <typename T>
  void shuffle(std::vector<T>& v) {
    std::shuffle(v.begin(), v.end(), rng_);
  }

  Ed25519Keypair key_;
  PeerId self_;
  Config config_;
  std::mt19937_64 rng_;
  std::uint64_t next_seqno_;
  std::uint64_t next_heartbeat_ms_;
  std::uint64_t heartbeat_ticks_ = 0;

  std::map<PeerId, Peer> peers_;
  std::map<std::string, std::set<PeerId>> mesh_;  // topics we are subscribed to
  TopicBackoff backoff_;
  std::size_t subscription_bytes_ = 0;  // every peer's topic_bytes
  std::size_t idontwant_bytes_ = 0;     // every peer's dont_send.bytes()

  // The windows' messages, and those of windows that left, until freed.
  std::unordered_map<std::string, Cached> cache_;
  std::deque<Window> windows_;  // newest first
  std::uint64_t shifts_ = 0;
  std::size_t cache_bytes_ = 0;  // what windows_ hold
  // Windows that left at a heartbeat, oldest first: their messages are
  // served no more but stay in cache_ until release_retired() reaches
  // them. Even finding a flood's window of thousands in the map costs
  // milliseconds, so the heartbeat leaves that to the slices too.
  std::deque<Window> retiring_;
  std::size_t retired_count_ = 0;
  std::size_t retired_bytes_ = 0;
  SeenCache seen_;
  TimeCache published_;
  // Looked up for every examined IHAVE id: keyed by the seen cache's
  // digest of the id, so a lookup hashes 16 bytes once instead of walking
  // a tree of ids of up to 81 bytes.
  std::unordered_map<Digest, Promise, DigestHash> iwant_promises_;
  // Promises a settled IHAVE has yet to make: they count against the
  // bound as if made, so that other peers' IHAVEs between its slices
  // cannot take their room.
  std::size_t reserved_promises_ = 0;

  // RPCs handled in part, each peer's in order, and the peers in the turn
  // resume() serves them.
  std::map<PeerId, std::deque<Work>> deferred_;
  std::deque<PeerId> deferred_turns_;

  std::map<PeerId, Pending> pending_;
  std::deque<Outbound> outbound_;
  std::deque<Event> events_;
};

}  // namespace kovra::p2p::gossipsub
