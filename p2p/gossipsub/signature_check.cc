#include "p2p/gossipsub/signature_check.h"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace kovra::p2p::gossipsub {
namespace {

// Messages a worker checks before it reports: small enough to spread one
// large RPC over the threads, large enough that reporting costs little
// next to the checks.
constexpr std::size_t kJobSize = 16;
// Messages of ours waiting for a worker's signature before sign() signs
// them itself.
constexpr std::size_t kMaxSigning = 256;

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
  bool ours = false;                  // rpc.publish(0) is ours, to sign
  // Jobs not finished. A worker writes its verdict slots before it counts
  // its job down, and the executor reads verdicts only once this is zero.
  std::atomic<std::size_t> jobs_left{0};
};

SignatureCheck::SignatureCheck(boost::asio::any_io_executor ex, std::size_t threads,
                               std::size_t max_data, Deliver deliver,
                               std::optional<Ed25519Keypair> identity)
    : ex_(std::move(ex)),
      max_data_(max_data),
      deliver_(std::move(deliver)),
      identity_(std::move(identity)),
      alive_(std::make_shared<bool>(true)) {
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

SignatureCheck::~SignatureCheck() {
  *alive_ = false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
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

  if (workers_.empty() || entry->to_check.empty()) {
    for (std::size_t i : entry->to_check) {
      auto v = verify_message(entry->rpc.publish(static_cast<int>(i)), max_data_);
      if (v.ok()) entry->verdicts[i] = std::move(v).value();
    }
    deliver_ready();
    return;
  }
  schedule(entry);
}

void SignatureCheck::sign(pb::Message message, Verified what) {
  auto entry = std::make_shared<Entry>(what.source);
  entry->ours = true;
  *entry->rpc.add_publish() = std::move(message);
  entry->verdicts.push_back(std::move(what));
  queue_.push_back(entry);
  ++ours_queued_;
  if (workers_.empty() || signing_ >= kMaxSigning) {
    sign_prepared(*identity_, *entry->rpc.mutable_publish(0));
    deliver_ready();
    return;
  }
  entry->to_check.push_back(0);
  ++signing_;
  schedule(entry);
}

void SignatureCheck::schedule(const std::shared_ptr<Entry>& entry) {
  const std::size_t n = entry->to_check.size();
  const std::size_t jobs = (n + kJobSize - 1) / kJobSize;
  entry->jobs_left.store(jobs);
  if (!work_guard_) {
    work_guard_.emplace(boost::asio::prefer(ex_, boost::asio::execution::outstanding_work.tracked));
  }
  {
    std::lock_guard lock(mutex_);
    for (std::size_t begin = 0; begin < n; begin += kJobSize) {
      jobs_.push_back(Job{entry, begin, std::min(n, begin + kJobSize)});
    }
  }
  if (jobs == 1) wake_.notify_one();
  else wake_.notify_all();
}

void SignatureCheck::work() {
  std::vector<Job> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      // Several small jobs at once, up to one full job's worth of checks.
      std::size_t messages = 0;
      do {
        messages += jobs_.front().end - jobs_.front().begin;
        batch.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
      } while (!jobs_.empty() && messages + (jobs_.front().end - jobs_.front().begin) <= kJobSize);
    }
    for (const Job& job : batch) {
      Entry& entry = *job.entry;
      for (std::size_t k = job.begin; k < job.end; ++k) {
        const std::size_t i = entry.to_check[k];
        if (entry.ours) {
          sign_prepared(*identity_, *entry.rpc.mutable_publish(static_cast<int>(i)));
          continue;
        }
        auto v = verify_message(entry.rpc.publish(static_cast<int>(i)), max_data_);
        if (v.ok()) entry.verdicts[i] = std::move(v).value();
      }
      entry.jobs_left.fetch_sub(1);
    }
    // One report covers every job finished before the executor runs it:
    // on_reported() clears the flag before it looks at the counts, so a
    // count lowered after that look always posts a fresh report.
    if (!report_posted_.exchange(true)) {
      boost::asio::post(ex_, [this, alive = alive_] {
        if (*alive) on_reported();
      });
    }
  }
}

void SignatureCheck::on_reported() {
  report_posted_.store(false);
  deliver_ready();
}

void SignatureCheck::deliver_ready() {
  const auto alive = alive_;
  while (!queue_.empty() && queue_.front()->jobs_left.load() == 0) {
    std::shared_ptr<Entry> entry = std::move(queue_.front());
    queue_.pop_front();
    if (entry->ours) {
      --ours_queued_;
      if (!entry->to_check.empty()) --signing_;
      if (queue_.empty()) work_guard_.reset();
      deliver_(Checked{std::move(entry->peer), std::move(entry->rpc), std::move(entry->verdicts), true});
      if (!*alive) return;
      continue;
    }
    for (std::size_t k = 0; k < entry->to_check.size(); ++k) {
      const pb::Message* m = &entry->rpc.publish(static_cast<int>(entry->to_check[k]));
      for (auto [it, end] = in_flight_.equal_range(entry->ids[k]); it != end; ++it) {
        if (it->second == m) {
          in_flight_.erase(it);
          break;
        }
      }
    }
    if (queue_.empty()) work_guard_.reset();
    deliver_(Checked{std::move(entry->peer), std::move(entry->rpc), std::move(entry->verdicts), false});
    if (!*alive) return;
  }
}

}  // namespace kovra::p2p::gossipsub
