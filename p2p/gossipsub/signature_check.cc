#include "p2p/gossipsub/signature_check.h"

#include <algorithm>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace kovra::p2p::gossipsub {
namespace {

// Messages a worker checks before it reports, and the most one lane gets
// in a turn: small enough to spread one large RPC over the threads and to
// keep a turn short, large enough that reporting costs little next to
// the checks.
constexpr std::size_t kJobSize = 16;
// Messages of ours waiting for a worker's signature before sign() signs
// them itself.
constexpr std::size_t kMaxSigning = 256;
// Messages handed on to the deliver callback in one turn of the executor
// (an RPC with none counts one; an RPC is never split). What the callback
// does with a message (routing, caching, forwarding) costs far more than
// taking it, and under a flood the workers finish hundreds between two
// reports: handed on at once, they held every other connection of the
// executor for milliseconds.
constexpr std::size_t kDeliveredPerTurn = 32;
// A forgery stays refused this long unless newer ones push it out first.
constexpr std::uint64_t kFailedTtlMs = 10 * 60 * 1000;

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
  std::size_t units = 1;              // what it counts in its lane's backlog
  std::size_t bytes = 0;              // its RPC, encoded
  // Jobs not finished. A worker writes its verdict slots before it counts
  // its job down, and the executor reads verdicts only once this is zero.
  std::atomic<std::size_t> jobs_left{0};
};

// A lane's jobs on the workers' side, oldest first.
struct SignatureCheck::Turns {
  std::deque<Job> jobs;
  bool waiting = false;  // it is in turns_
};

SignatureCheck::SignatureCheck(boost::asio::any_io_executor ex, std::size_t threads,
                               std::size_t max_data, Deliver deliver,
                               std::optional<Ed25519Keypair> identity,
                               std::size_t max_failed_remembered)
    : ex_(std::move(ex)),
      max_data_(max_data),
      deliver_(std::move(deliver)),
      identity_(std::move(identity)),
      alive_(std::make_shared<bool>(true)),
      failed_(kFailedTtlMs, max_failed_remembered) {
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

SignatureCheck::~SignatureCheck() {
  *alive_ = false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    turns_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

std::uint64_t SignatureCheck::now_ms() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - epoch_)
                                        .count());
}

std::size_t SignatureCheck::backlog(const PeerId& peer) const {
  auto it = lanes_.find(peer);
  return it == lanes_.end() ? 0 : it->second.units;
}

std::size_t SignatureCheck::backlog_bytes(const PeerId& peer) const {
  auto it = lanes_.find(peer);
  return it == lanes_.end() ? 0 : it->second.bytes;
}

SignatureCheck::Counts SignatureCheck::counts() const {
  return Counts{verified_.load(), refused_.load(), failed_size_.load()};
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
  entry->units = std::max<std::size_t>(1, entry->to_check.size());
  entry->bytes = entry->rpc.ByteSizeLong();
  Lane& lane = lanes_[entry->peer];
  enqueue(lane, entry);
  ++peer_entries_;

  if (workers_.empty() || entry->to_check.empty()) {
    for (std::size_t i : entry->to_check) entry->verdicts[i] = check(entry->rpc.publish(static_cast<int>(i)));
    deliver_peer(entry->peer);
    return;
  }
  schedule(lane, entry);
}

void SignatureCheck::sign(pb::Message message, Verified what) {
  auto entry = std::make_shared<Entry>(what.source);
  entry->ours = true;
  *entry->rpc.add_publish() = std::move(message);
  entry->verdicts.push_back(std::move(what));
  enqueue(own_, entry);
  if (workers_.empty() || signing_ >= kMaxSigning) {
    sign_prepared(*identity_, *entry->rpc.mutable_publish(0));
    std::size_t messages = 0;
    deliver_ready(own_, SIZE_MAX, messages);
    return;
  }
  entry->to_check.push_back(0);
  ++signing_;
  schedule(own_, entry);
}

void SignatureCheck::enqueue(Lane& lane, const std::shared_ptr<Entry>& entry) {
  lane.entries.push_back(entry);
  lane.units += entry->units;
  lane.bytes += entry->bytes;
  ++entries_;
  if (!work_guard_) {
    work_guard_.emplace(boost::asio::prefer(ex_, boost::asio::execution::outstanding_work.tracked));
  }
}

void SignatureCheck::schedule(Lane& lane, const std::shared_ptr<Entry>& entry) {
  const std::size_t n = entry->to_check.size();
  const std::size_t jobs = (n + kJobSize - 1) / kJobSize;
  entry->jobs_left.store(jobs);
  if (!lane.turns) lane.turns = std::make_shared<Turns>();
  {
    std::lock_guard lock(mutex_);
    for (std::size_t begin = 0; begin < n; begin += kJobSize) {
      lane.turns->jobs.push_back(Job{entry, begin, std::min(n, begin + kJobSize)});
    }
    if (!lane.turns->waiting) {
      lane.turns->waiting = true;
      turns_.push_back(lane.turns);
    }
  }
  if (jobs == 1) wake_.notify_one();
  else wake_.notify_all();
}

std::optional<Verified> SignatureCheck::check(const pb::Message& m) {
  // Digests are only worth their cost once there is a forgery to compare
  // with; until then, the check is all.
  std::optional<Digest> digest;
  if (failed_size_.load(std::memory_order_relaxed) != 0) {
    digest = digest_.of_message(m);
    std::lock_guard lock(failed_mutex_);
    if (failed_.contains(*digest)) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
  }
  verified_.fetch_add(1, std::memory_order_relaxed);
  auto v = verify_message(m, max_data_);
  if (v.ok()) return std::move(v).value();
  if (!digest) digest = digest_.of_message(m);
  std::lock_guard lock(failed_mutex_);
  const std::uint64_t now = now_ms();
  failed_.expire(now);
  failed_.insert(*digest, now);
  failed_size_.store(failed_.size(), std::memory_order_relaxed);
  return std::nullopt;
}

void SignatureCheck::work() {
  std::vector<Job> batch;
  std::vector<std::shared_ptr<Entry>> done;
  for (;;) {
    batch.clear();
    done.clear();
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
      if (stopping_) return;
      // One job from each waiting lane in turn, up to one full job's worth
      // of checks; a lane with more goes to the back of the line.
      std::size_t messages = 0;
      do {
        std::shared_ptr<Turns> turns = std::move(turns_.front());
        turns_.pop_front();
        messages += turns->jobs.front().end - turns->jobs.front().begin;
        batch.push_back(std::move(turns->jobs.front()));
        turns->jobs.pop_front();
        if (turns->jobs.empty()) turns->waiting = false;
        else turns_.push_back(std::move(turns));
      } while (!turns_.empty() &&
               messages + (turns_.front()->jobs.front().end - turns_.front()->jobs.front().begin) <= kJobSize);
    }
    for (const Job& job : batch) {
      Entry& entry = *job.entry;
      for (std::size_t k = job.begin; k < job.end; ++k) {
        const std::size_t i = entry.to_check[k];
        if (entry.ours) {
          sign_prepared(*identity_, *entry.rpc.mutable_publish(static_cast<int>(i)));
          continue;
        }
        entry.verdicts[i] = check(entry.rpc.publish(static_cast<int>(i)));
      }
      if (entry.jobs_left.fetch_sub(1) == 1) done.push_back(job.entry);
    }
    if (!done.empty()) {
      std::lock_guard lock(mutex_);
      finished_.insert(finished_.end(), done.begin(), done.end());
    }
    // One report covers every job finished before the executor runs it:
    // on_reported() clears the flag before it takes the finished entries,
    // so an entry added after that always posts a fresh report.
    if (!report_posted_.exchange(true)) {
      boost::asio::post(ex_, [this, alive = alive_] {
        if (*alive) on_reported();
      });
    }
  }
}

void SignatureCheck::on_reported() {
  report_posted_.store(false);
  std::vector<std::shared_ptr<Entry>> finished;
  {
    std::lock_guard lock(mutex_);
    finished.swap(finished_);
  }
  // An entry already handed on with its lane's front has no peer left to
  // name (it moved with the delivery), so it finds no lane and does nothing.
  for (const auto& entry : finished) {
    queue_ready(entry->ours ? std::nullopt : std::optional<PeerId>(entry->peer));
  }
  if (!delivery_posted_) deliver_reported();
}

SignatureCheck::Lane* SignatureCheck::lane_of(const std::optional<PeerId>& key) {
  if (!key) return &own_;
  auto it = lanes_.find(*key);
  return it == lanes_.end() ? nullptr : &it->second;
}

void SignatureCheck::queue_ready(const std::optional<PeerId>& key) {
  Lane* lane = lane_of(key);
  if (!lane || lane->ready_queued || lane->entries.empty() || lane->entries.front()->jobs_left.load() != 0) return;
  lane->ready_queued = true;
  ready_.push_back(key);
}

void SignatureCheck::deliver_reported() {
  delivery_posted_ = false;
  const auto alive = alive_;
  std::size_t messages = 0;
  while (messages < kDeliveredPerTurn && !ready_.empty()) {
    const std::optional<PeerId> key = std::move(ready_.front());
    ready_.pop_front();
    Lane* lane = lane_of(key);
    if (!lane) continue;
    lane->ready_queued = false;
    // Delivering may add lanes, never remove one, so lane stays valid.
    if (!deliver_ready(*lane, 1, messages) || !*alive) return;
    if (key && lane->entries.empty()) {
      lanes_.erase(*key);
      continue;
    }
    queue_ready(key);
  }
  if (ready_.empty()) return;
  delivery_posted_ = true;
  boost::asio::post(ex_, [this, alive] {
    if (*alive) deliver_reported();
  });
}

bool SignatureCheck::deliver_peer(PeerId peer) {
  auto it = lanes_.find(peer);
  if (it == lanes_.end()) return true;
  std::size_t messages = 0;
  if (!deliver_ready(it->second, SIZE_MAX, messages)) return false;
  // Looked up again: delivering may have added lanes, never removed one.
  it = lanes_.find(peer);
  if (it != lanes_.end() && it->second.entries.empty()) lanes_.erase(it);
  return true;
}

bool SignatureCheck::deliver_ready(Lane& lane, std::size_t most, std::size_t& messages) {
  const auto alive = alive_;
  for (std::size_t n = 0; n < most && !lane.entries.empty() && lane.entries.front()->jobs_left.load() == 0; ++n) {
    messages += static_cast<std::size_t>(std::max(1, lane.entries.front()->rpc.publish_size()));
    std::shared_ptr<Entry> entry = std::move(lane.entries.front());
    lane.entries.pop_front();
    lane.units -= entry->units;
    lane.bytes -= entry->bytes;
    if (--entries_ == 0) work_guard_.reset();
    std::size_t failed = 0;
    if (entry->ours) {
      if (!entry->to_check.empty()) --signing_;
    } else {
      --peer_entries_;
      for (std::size_t k = 0; k < entry->to_check.size(); ++k) {
        const std::size_t i = entry->to_check[k];
        if (!entry->verdicts[i]) ++failed;
        const pb::Message* m = &entry->rpc.publish(static_cast<int>(i));
        for (auto [it, end] = in_flight_.equal_range(entry->ids[k]); it != end; ++it) {
          if (it->second == m) {
            in_flight_.erase(it);
            break;
          }
        }
      }
    }
    Checked out{std::move(entry->peer), std::move(entry->rpc), std::move(entry->verdicts), entry->ours, failed};
    deliver_(std::move(out));
    if (!*alive) return false;
  }
  return true;
}

}  // namespace kovra::p2p::gossipsub
