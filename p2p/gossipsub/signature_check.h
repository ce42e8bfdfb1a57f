#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "p2p/core/keys.h"
#include "p2p/core/peer_id.h"
#include "p2p/gossipsub/digest_cache.h"
#include "p2p/gossipsub/keyed_digest.h"
#include "p2p/gossipsub/message.h"
#include "p2p/gossipsub/rpc.pb.h"

namespace kovra::p2p::gossipsub {

// Checks the signatures of received messages, on worker threads when
// asked to, and hands every RPC back with its verdicts. Each peer has a
// lane of its own: its RPCs come back in the order it sent them, and the
// workers serve the lanes in turn, a few messages at a time, so a peer
// that sends more than the workers can check fills its own lane and
// delays nobody else's by more than a turn. The driver reads backlog(peer)
// to stop reading from a peer whose lane is full.
//
// A message identical to one still being checked is not checked twice:
// the first copy's verdict decides for both, and the copy itself is left
// unchecked. A message whose check failed is remembered by a digest of its
// bytes (at most max_failed_remembered, the oldest forgotten first), so
// the same forgery sent again is refused without a second check.
//
// It also signs the messages we publish, in a lane of their own, so our
// messages go out in the order they were published and take their turn
// with the checks of peers' instead of waiting for all of them.
//
// Workers take several small jobs at once and tell the executor about
// finished checks with one wake-up for however many finished meanwhile:
// at thousands of messages per second, a wake-up per message would cost
// the event loop more than its own work on them. What finished is handed
// on to deliver a few RPCs a turn, one of each peer with one ready in
// turn, so one report of hundreds does not hold the executor's other work
// while all of them are routed, nor one peer's hundreds another's one.
class SignatureCheck {
 public:
  struct Checked {
    PeerId peer;
    pb::RPC rpc;
    // verdicts[i] belongs to rpc.publish(i); nullopt when it failed or was
    // not checked.
    std::vector<std::optional<Verified>> verdicts;
    // A message of ours, now signed: rpc.publish(0), with verdicts[0]
    // saying what it is, and peer our own id.
    bool ours = false;
    // Messages of rpc that were checked, or refused as known forgeries,
    // and failed: what the peer is to be charged for.
    std::size_t failed = 0;
  };
  using Deliver = std::function<void(Checked)>;

  // What the checks cost so far, for tests and benches.
  struct Counts {
    std::uint64_t verified = 0;           // signatures actually checked
    std::uint64_t refused_unchecked = 0;  // known forgeries refused without a check
    std::size_t failed_remembered = 0;    // digests of forgeries held now
  };

  // threads == 0 checks inside submit(). deliver runs on ex; ex must be the
  // executor submit() is called on. max_data is the largest message data.
  // identity signs what sign() is given (none: sign() must not be called).
  SignatureCheck(boost::asio::any_io_executor ex, std::size_t threads, std::size_t max_data,
                 Deliver deliver, std::optional<Ed25519Keypair> identity = std::nullopt,
                 std::size_t max_failed_remembered = 65'536);
  // Abandons checks still waiting; nothing is delivered after this.
  ~SignatureCheck();
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;

  // ids[i] non-empty: rpc.publish(i) should be checked (it is the id the
  // message claims). ids may be shorter than the publish list.
  void submit(PeerId peer, pb::RPC rpc, const std::vector<std::string>& ids);

  // Signs message (complete but for its signature) with the identity;
  // what is its source, seqno and id. It comes back as a Checked with ours
  // set. Signed inside this call when there are no workers, or when many
  // signatures are already waiting: the caller then pays for publishing
  // faster than the workers sign, instead of our memory.
  void sign(pb::Message message, Verified what);

  // Peers' RPCs submitted and not yet delivered (our own messages do not
  // count: they say nothing about how far behind the checks of peers' are).
  std::size_t backlog() const { return peer_entries_; }
  // One peer's lane: its messages waiting for a check, with each RPC that
  // has none counted as one.
  std::size_t backlog(const PeerId& peer) const;
  // The encoded bytes of one peer's RPCs waiting in its lane.
  std::size_t backlog_bytes(const PeerId& peer) const;

  Counts counts() const;

 private:
  struct Entry;
  struct Turns;
  // Messages to_check[begin, end) of one entry.
  struct Job {
    std::shared_ptr<Entry> entry;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  // One sender's RPCs, oldest first, on the executor.
  struct Lane {
    std::deque<std::shared_ptr<Entry>> entries;
    std::size_t units = 0;
    std::size_t bytes = 0;
    std::shared_ptr<Turns> turns;  // its jobs, on the workers' side
    bool ready_queued = false;     // in ready_
  };

  void enqueue(Lane& lane, const std::shared_ptr<Entry>& entry);
  void schedule(Lane& lane, const std::shared_ptr<Entry>& entry);
  std::optional<Verified> check(const pb::Message& m);
  void work();
  void on_reported();
  // A lane by its key (none: our own), or null once it is gone.
  Lane* lane_of(const std::optional<PeerId>& key);
  // Puts the lane in line to hand on its finished front, once.
  void queue_ready(const std::optional<PeerId>& key);
  // Hands finished RPCs on, one of each lane in line in turn, at most a
  // turn's worth of messages, and leaves the rest for a turn of their own.
  void deliver_reported();
  // Delivers up to `most` finished entries from the front of lane, adding
  // their messages to `messages`; false when we were destroyed meanwhile.
  bool deliver_ready(Lane& lane, std::size_t most, std::size_t& messages);
  bool deliver_peer(PeerId peer);  // a copy: delivering moves the entry's id away
  std::uint64_t now_ms() const;

  boost::asio::any_io_executor ex_;
  std::size_t max_data_;
  Deliver deliver_;
  std::optional<Ed25519Keypair> identity_;
  std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  std::size_t signing_ = 0;       // messages to sign given to the workers, not yet delivered
  std::size_t entries_ = 0;       // entries of every lane
  std::size_t peer_entries_ = 0;  // entries of peers' lanes
  // Lanes whose finished front waits to be handed on, in turn (none: our
  // own), and whether a turn to hand them on is already posted.
  std::deque<std::optional<PeerId>> ready_;
  bool delivery_posted_ = false;
  std::map<PeerId, Lane> lanes_;  // lanes with entries
  Lane own_;
  // Ids being checked -> the message being checked under that id.
  std::unordered_multimap<std::string, const pb::Message*> in_flight_;
  std::shared_ptr<bool> alive_;
  // Held while checks are out, so that ex_'s run() does not return under
  // them.
  std::optional<boost::asio::any_io_executor> work_guard_;

  // Shared with the workers.
  const KeyedDigest digest_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Turns>> turns_;      // lanes with jobs, in serving order; under mutex_
  std::vector<std::shared_ptr<Entry>> finished_;  // entries whose jobs are done; under mutex_
  bool stopping_ = false;                         // under mutex_
  std::mutex failed_mutex_;
  DigestCache failed_;  // under failed_mutex_
  std::atomic<std::size_t> failed_size_{0};
  std::atomic<std::uint64_t> verified_{0};
  std::atomic<std::uint64_t> refused_{0};
  // A report of finished checks is on its way to ex_.
  std::atomic<bool> report_posted_{false};
  std::vector<std::thread> workers_;
};

}  // namespace kovra::p2p::gossipsub
