#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "p2p/core/async_stream.h"
#include "p2p/core/bytes.h"
#include "p2p/core/keys.h"
#include "p2p/gossipsub/config.h"
#include "p2p/gossipsub/peer_address_budget.h"
#include "p2p/gossipsub/failed_check_budget.h"
#include "p2p/gossipsub/router.h"
#include "p2p/gossipsub/signature_check.h"
#include "p2p/swarm/behaviour.h"
#include "p2p/swarm/swarm.h"
#include "runtime/blocking_pool.h"
#include "runtime/request_memory.h"

namespace kovra::p2p::gossipsub {

// Cache memory freed (since the caches' last peak, or in all since the
// last trim) that asks for a heap trim, as the swarm's connections do.
inline constexpr std::size_t kCacheTrimAfterFreed = 8 * 1024 * 1024;

// The gossipsub member of a swarm: runs the Router over real streams of
// "/meshsub/1.2.0", "/meshsub/1.1.0" and "/meshsub/1.0.0" (preferred in
// that order), one long-lived stream per direction and peer, each carrying
// length-prefixed RPCs. The heartbeat runs on a timer of the swarm's
// executor, first after heartbeat_initial_delay_ms and then every
// heartbeat_interval_ms.
//
// Every message we publish is signed with the identity given here and
// carries its peer id and a sequence number; received messages are
// checked strictly (source, sequence number, signature, size) before they
// are delivered or relayed. Messages are relayed as soon as they pass that
// check; there is no application validation step and no peer scoring.
//
// Signature checks, and the signing of what we publish, may run on worker
// threads (Config::verification_threads); publish() then returns before its
// message is signed and sent, and our messages still go out in the order
// they were published. Everything else, and every call below, happens on
// the swarm's executor.
//
// Usage: construct, swarm.add_behaviour(gossipsub), subscribe() to the
// topics, then poll() after each wake-up of swarm.waker().
class Gossipsub : public Behaviour {
 public:
  using Event = gossipsub::Event;

  // swarm must outlive this member; identity signs what we publish (it is
  // normally the swarm's own key). The router starts its clock now. What
  // the caches free is handed back to the system through trimmer (it must
  // outlive this member).
  Gossipsub(Swarm& swarm, Ed25519Keypair identity, Config config = {},
            runtime::HeapTrimmer& trimmer = runtime::heap_trimmer());
  ~Gossipsub() override;
  Gossipsub(const Gossipsub&) = delete;
  Gossipsub& operator=(const Gossipsub&) = delete;

  const PeerId& local_peer_id() const { return router_.local_peer_id(); }

  // Joins topic (the topic name is its hash on the wire) and tells every
  // peer. False when already subscribed.
  bool subscribe(const std::string& topic);
  // Leaves topic, pruning its mesh peers. False when not subscribed.
  bool unsubscribe(const std::string& topic);

  // Signs data and sends it to every connected peer subscribed to topic
  // (flood publishing); returns the message id (base58 of our peer id
  // followed by the decimal sequence number). Errors: data larger than
  // max_message_size ("message too large: ..."), or no connected peer is
  // subscribed to topic ("insufficient peers to publish on topic ...").
  // We need not be subscribed to topic ourselves.
  Result<std::string> publish(const std::string& topic, ByteView data);

  // The next received message or peer notice, oldest first: ReceivedMessage
  // (each valid message once, the first time it reaches us, never our
  // own), PeerSubscribed / PeerUnsubscribed, and PeerNotSupported for a
  // connected peer that speaks no gossipsub version of ours.
  std::optional<Event> poll() { return events_.poll(); }

  // What the router currently knows, for status pages and tests.
  bool is_subscribed(const std::string& topic) const { return router_.is_subscribed(topic); }
  std::vector<PeerId> mesh_peers(const std::string& topic) const { return router_.mesh_peers(topic); }
  // Topics peer told us it follows (empty for unknown peers).
  std::vector<std::string> peer_topics(const PeerId& peer) const { return router_.peer_topics(peer); }
  // What peers made the router keep (subscriptions, backoffs, IDONTWANT
  // ids, IWANT promises), all peers together.
  PeerStateSizes peer_state_sizes() const { return router_.peer_state_sizes(); }
  // Peers with an open gossipsub stream in either direction.
  std::vector<PeerId> gossip_peers() const;
  // What received messages cost us: the signature checks made, a peer's
  // messages waiting for theirs, the ids remembered as seen.
  SignatureCheck::Counts signature_counts() const { return signatures_->counts(); }
  std::size_t check_backlog(const PeerId& peer) const { return signatures_->backlog(peer); }
  std::size_t check_backlog_bytes(const PeerId& peer) const { return signatures_->backlog_bytes(peer); }
  // Peers and addresses whose signature checks, or control entries, are
  // past their budget or not yet earned back.
  std::size_t check_rate_peer_accounts() const { return check_rates_.peer_accounts(); }
  std::size_t check_rate_address_accounts() const { return check_rates_.address_accounts(); }
  std::size_t control_rate_peer_accounts() const { return control_rates_.peer_accounts(); }
  std::size_t control_rate_address_accounts() const { return control_rates_.address_accounts(); }
  // Control entries of peers' RPCs taken on so far, as their budget counts
  // them.
  std::uint64_t control_units_taken() const { return control_units_taken_; }
  const SeenCache& seen() const { return router_.seen(); }
  // The message and seen caches' bytes as last taken at a heartbeat.
  std::size_t cache_bytes() const { return cache_held_.held(); }

  // Behaviour, called by the swarm.
  std::vector<std::string> inbound_protocols() const override;
  void on_inbound_stream(const ConnectionInfo& conn, const std::string& protocol,
                         std::shared_ptr<AsyncStream> stream) override;
  void on_connection_established(const ConnectionInfo& conn) override;
  void on_connection_closed(const ConnectionInfo& conn) override;

 private:
  struct Peer {
    std::set<ConnectionId> connections;
    bool dialled = false;  // we dialled its first connection
    // Where its first connection comes from, for the budget of its
    // address (none for a relayed connection).
    std::optional<Bytes> source;
    bool known_to_router = false;
    bool opening = false;
    bool writing = false;
    bool cannot_send = false;  // our sending stream could not be opened
    std::size_t open_failures = 0;
    std::shared_ptr<AsyncStream> outbound;
    std::shared_ptr<AsyncStream> inbound;
    // Frames waiting for the writer, back to back, and the buffer the
    // writer last emptied: the two take turns, so a busy peer's writes
    // reuse memory instead of growing a fresh buffer every time.
    Bytes queued;
    Bytes spare;
  };

  std::uint64_t now_ms() const;
  void add_to_router(const PeerId& peer, Version version);
  asio::awaitable<void> open_outbound(PeerId peer);
  asio::awaitable<void> read_inbound(PeerId peer, std::shared_ptr<AsyncStream> stream);
  asio::awaitable<void> write_queue(PeerId peer);
  asio::awaitable<void> heartbeat_loop();
  // Hands the router a turn of the event loop each for what it left of
  // big RPCs, until none is left.
  void resume_deferred();
  asio::awaitable<void> deferred_loop();
  // How long to wait before reading more from peer: the longest of its
  // debts.
  std::uint64_t read_pause_ms(const PeerId& peer);
  void handle_rpc(const PeerId& peer, pb::RPC rpc);
  void enqueue(const PeerId& peer, const Outbound& out);
  // Moves what the router produced to the peers' queues and the events.
  void pump();

  Swarm& swarm_;
  Config config_;
  std::chrono::steady_clock::time_point epoch_;
  Router router_;
  // The message and seen caches as the router counts them, taken at every
  // heartbeat: a flood fills them and they empty within a minute of its
  // end, and the C library keeps what they freed unless the heap is
  // trimmed once enough of it has gone (the process's one trimmer).
  runtime::RequestMemory cache_memory_;
  runtime::HeldMemory cache_held_;
  std::unique_ptr<SignatureCheck> signatures_;
  EventQueue<Event> events_;
  Signal check_space_;  // a signature check finished
  Signal deferred_done_;  // the router finished some of what it left for later
  bool resuming_ = false;
  FailedCheckBudget failed_checks_;
  PeerAddressBudget check_rates_;
  PeerAddressBudget control_rates_;
  std::map<PeerId, Peer> peers_;
  std::uint64_t control_units_taken_ = 0;
  // Decodes the frames too big to decode on the event loop.
  runtime::BlockingPool decoder_{1};
  std::shared_ptr<bool> alive_;
};

}  // namespace kovra::p2p::gossipsub
