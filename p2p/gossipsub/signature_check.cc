#include "p2p/gossipsub/signature_check.h"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace kovra::p2p::gossipsub {
namespace {

// Messages checked by one job: small enough to spread one large RPC over
// the threads, large enough that posting costs little next to the checks.
constexpr std::size_t kJobSize = 16;

bool same_message(const pb::Message& a, const pb::Message& b) {
  return a.from() == b.from() && a.seqno() == b.seqno() && a.signature() == b.signature() &&
         a.data() == b.data() && a.topic() == b.topic() && a.key() == b.key() &&
         a.has_key() == b.has_key();
}

}  // namespace

struct SignatureCheck::Entry {
  explicit Entry(PeerId p) : peer(std::move(p)) {}
  PeerId peer;
  pb::RPC rpc;
  std::vector<std::optional<Verified>> verdicts;
  std::vector<std::size_t> to_check;  // indexes into rpc.publish
  std::vector<std::string> ids;       // claimed ids of to_check
  std::size_t jobs_left = 0;
};

SignatureCheck::SignatureCheck(boost::asio::any_io_executor ex, std::size_t threads,
                               std::size_t max_data, Deliver deliver)
    : ex_(std::move(ex)),
      max_data_(max_data),
      deliver_(std::move(deliver)),
      alive_(std::make_shared<bool>(true)) {
  if (threads > 0) pool_ = std::make_unique<boost::asio::thread_pool>(threads);
}

SignatureCheck::~SignatureCheck() {
  *alive_ = false;
  if (pool_) {
    pool_->stop();
    pool_->join();
  }
}

void SignatureCheck::submit(PeerId peer, pb::RPC rpc, const std::vector<std::string>& ids) {
  auto entry = std::make_shared<Entry>(std::move(peer));
  entry->rpc = std::move(rpc);
  entry->verdicts.resize(static_cast<std::size_t>(entry->rpc.publish_size()));
  for (std::size_t i = 0; i < ids.size() && i < entry->verdicts.size(); ++i) {
    if (ids[i].empty()) continue;
    const pb::Message& m = entry->rpc.publish(static_cast<int>(i));
    bool twin = false;
    for (auto [it, end] = in_flight_.equal_range(ids[i]); it != end && !twin; ++it) {
      twin = same_message(*it->second, m);
    }
    if (twin) continue;
    in_flight_.emplace(ids[i], &m);
    entry->to_check.push_back(i);
    entry->ids.push_back(ids[i]);
  }
  queue_.push_back(entry);

  if (!pool_ || entry->to_check.empty()) {
    for (std::size_t i : entry->to_check) {
      auto v = verify_message(entry->rpc.publish(static_cast<int>(i)), max_data_);
      if (v.ok()) entry->verdicts[i] = std::move(v).value();
    }
    deliver_ready();
    return;
  }
  const std::size_t n = entry->to_check.size();
  entry->jobs_left = (n + kJobSize - 1) / kJobSize;
  for (std::size_t begin = 0; begin < n; begin += kJobSize) {
    const std::size_t end = std::min(n, begin + kJobSize);
    // Each job writes only its own verdict slots; the post back to ex_
    // orders those writes before the executor reads them.
    // The job counts as work of ex_ until it has posted back, so ex_'s
    // run() does not return while checks are still out.
    auto work = boost::asio::prefer(ex_, boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(*pool_, [this, entry, begin, end, work, alive = alive_, max = max_data_] {
      for (std::size_t k = begin; k < end; ++k) {
        const std::size_t i = entry->to_check[k];
        auto v = verify_message(entry->rpc.publish(static_cast<int>(i)), max);
        if (v.ok()) entry->verdicts[i] = std::move(v).value();
      }
      boost::asio::post(work, [this, entry, alive] {
        if (*alive) finish_job(entry);
      });
    });
  }
}

void SignatureCheck::finish_job(const std::shared_ptr<Entry>& entry) {
  if (--entry->jobs_left == 0) deliver_ready();
}

void SignatureCheck::deliver_ready() {
  const auto alive = alive_;
  while (!queue_.empty() && queue_.front()->jobs_left == 0) {
    std::shared_ptr<Entry> entry = std::move(queue_.front());
    queue_.pop_front();
    for (std::size_t k = 0; k < entry->to_check.size(); ++k) {
      const pb::Message* m = &entry->rpc.publish(static_cast<int>(entry->to_check[k]));
      for (auto [it, end] = in_flight_.equal_range(entry->ids[k]); it != end; ++it) {
        if (it->second == m) {
          in_flight_.erase(it);
          break;
        }
      }
    }
    deliver_(Checked{std::move(entry->peer), std::move(entry->rpc), std::move(entry->verdicts)});
    if (!*alive) return;
  }
}

}  // namespace kovra::p2p::gossipsub
