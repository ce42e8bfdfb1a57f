#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/core/peer_id.h"
#include "p2p/gossipsub/message.h"
#include "p2p/gossipsub/rpc.pb.h"

namespace kovra::p2p::gossipsub {

// Checks the signatures of received messages, on worker threads when
// asked to, and hands every RPC back with its verdicts in the order the
// RPCs were submitted, so a peer's messages keep their order. A message
// identical to one still being checked is not checked twice: the first
// copy's verdict decides for both, and the copy itself is left unchecked.
class SignatureCheck {
 public:
  struct Checked {
    PeerId peer;
    pb::RPC rpc;
    // verdicts[i] belongs to rpc.publish(i); nullopt when it failed or was
    // not checked.
    std::vector<std::optional<Verified>> verdicts;
  };
  using Deliver = std::function<void(Checked)>;

  // threads == 0 checks inside submit(). deliver runs on ex; ex must be the
  // executor submit() is called on. max_data is the largest message data.
  SignatureCheck(boost::asio::any_io_executor ex, std::size_t threads, std::size_t max_data,
                 Deliver deliver);
  // Abandons checks still waiting; nothing is delivered after this.
  ~SignatureCheck();
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;

  // ids[i] non-empty: rpc.publish(i) should be checked (it is the id the
  // message claims). ids may be shorter than the publish list.
  void submit(PeerId peer, pb::RPC rpc, const std::vector<std::string>& ids);

  // RPCs submitted and not yet delivered.
  std::size_t backlog() const { return queue_.size(); }

 private:
  struct Entry;

  void finish_job(const std::shared_ptr<Entry>& entry);
  void deliver_ready();

  boost::asio::any_io_executor ex_;
  std::size_t max_data_;
  Deliver deliver_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::deque<std::shared_ptr<Entry>> queue_;
  // Ids being checked -> the message being checked under that id.
  std::unordered_multimap<std::string, const pb::Message*> in_flight_;
  std::shared_ptr<bool> alive_;
};

}  // namespace kovra::p2p::gossipsub
