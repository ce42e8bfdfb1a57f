#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "p2p/core/keys.h"
#include "p2p/core/peer_id.h"
#include "p2p/gossipsub/message.h"
#include "p2p/gossipsub/rpc.pb.h"

namespace kovra::p2p::gossipsub {

// Checks the signatures of received messages, on worker threads when
// asked to, and hands every RPC back with its verdicts in the order the
// RPCs were submitted, so a peer's messages keep their order. A message
// identical to one still being checked is not checked twice: the first
// copy's verdict decides for both, and the copy itself is left unchecked.
//
// It also signs the messages we publish, in the same order: a message to
// sign waits behind the checks submitted before it and holds back those
// submitted after, so whoever receives the results sees everything in the
// order it happened.
//
// Workers take several small RPCs at once and tell the executor about
// finished checks with one wake-up for however many finished meanwhile:
// at thousands of messages per second, a wake-up per message would cost
// the event loop more than its own work on them.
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
  };
  using Deliver = std::function<void(Checked)>;

  // threads == 0 checks inside submit(). deliver runs on ex; ex must be the
  // executor submit() is called on. max_data is the largest message data.
  // identity signs what sign() is given (none: sign() must not be called).
  SignatureCheck(boost::asio::any_io_executor ex, std::size_t threads, std::size_t max_data,
                 Deliver deliver, std::optional<Ed25519Keypair> identity = std::nullopt);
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

  // RPCs submitted and not yet delivered (our own messages do not count:
  // they say nothing about how far behind the checks of peers' are).
  std::size_t backlog() const { return queue_.size() - ours_queued_; }

 private:
  struct Entry;
  // Messages to_check[begin, end) of one entry.
  struct Job {
    std::shared_ptr<Entry> entry;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  void schedule(const std::shared_ptr<Entry>& entry);
  void work();
  void on_reported();
  void deliver_ready();

  boost::asio::any_io_executor ex_;
  std::size_t max_data_;
  Deliver deliver_;
  std::optional<Ed25519Keypair> identity_;
  std::size_t signing_ = 0;      // messages to sign given to the workers, not yet delivered
  std::size_t ours_queued_ = 0;  // entries of queue_ that are messages of ours
  std::deque<std::shared_ptr<Entry>> queue_;
  // Ids being checked -> the message being checked under that id.
  std::unordered_multimap<std::string, const pb::Message*> in_flight_;
  std::shared_ptr<bool> alive_;
  // Held while checks are out, so that ex_'s run() does not return under
  // them.
  std::optional<boost::asio::any_io_executor> work_guard_;

  // Shared with the workers.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;     // under mutex_
  bool stopping_ = false;    // under mutex_
  // A report of finished checks is on its way to ex_.
  std::atomic<bool> report_posted_{false};
  std::vector<std::thread> workers_;
};

}  // namespace kovra::p2p::gossipsub
