#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "wire/work.h"

// The two stores of work responses that outside input fills: gossip peers,
// scouts over HTTP and the fallback task add to them, GET "/pop-result" and
// the generation WebSocket take from them. Both are bounded by count and by
// the memory their entries hold, dropping the oldest first, so that a
// client or peer sending large answers cannot grow the node without limit.
namespace kovra::api {

// The mark a filed draft shares with its queued copy (a draft delivered
// over HTTP is both filed in DraftResultStore and queued on
// WorkResultQueue): the first taker of either entry claims it, and the
// other entry is spent from then on, skipped by every lookup. One atomic
// exchange decides, so takers racing on the two stores, each under its
// own store's lock, hand the draft out once.
class DraftClaim {
 public:
  // True for the one caller that claims it.
  bool claim() { return !taken_.exchange(true, std::memory_order_acq_rel); }
  bool claimed() const { return taken_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> taken_{false};
};

// The heap block that a request for `n` bytes takes from the allocator:
// its bookkeeping word and the rounding up to 16 bytes, at least 32 (glibc
// on 64-bit). 0 for 0.
std::size_t heap_block_bytes(std::size_t n);

// The memory a response holds: the record, the block of its token vector
// and each text's block on the heap (a short text lives inside its string
// object), all as the allocator takes them. A draft of many short words
// costs several times its text, and the stores count that, so their byte
// bounds bound memory.
std::size_t held_bytes(const wire::WorkResponse& response);

// Work responses waiting to be taken, oldest first.
class WorkResultQueue {
 public:
  static constexpr std::size_t kDefaultMaxBytes = 64u << 20;

  explicit WorkResultQueue(std::size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

  // Appends `response`, then drops the oldest entries while more than
  // `max_entries` are held or the entries hold more than the byte bound
  // (a response larger than the whole bound is dropped itself). A draft's
  // copy carries the claim of its filed entry; one already claimed there
  // is not queued at all.
  void push(wire::WorkResponse response, std::size_t max_entries, std::shared_ptr<DraftClaim> claim = nullptr);

  // The oldest response for `request_id` (any request when none) that is
  // not spent; null when there is none.
  const wire::WorkResponse* find(const std::optional<std::string>& request_id) const;
  // The same, removed from the queue, a draft's copy claimed.
  std::optional<wire::WorkResponse> take(const std::optional<std::string>& request_id);
  // Removes the copies of drafts that were handed out from their filed
  // entry.
  void drop_spent();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t bytes() const { return bytes_; }
  const wire::WorkResponse& front() const { return entries_.front().response; }
  const wire::WorkResponse& back() const { return entries_.back().response; }

 private:
  struct Entry {
    wire::WorkResponse response;
    std::shared_ptr<DraftClaim> claim;  // a draft's copy only
    bool spent() const { return claim != nullptr && claim->claimed(); }
  };
  // The response, its slot in the deque and its share of the claim.
  static std::size_t entry_bytes(const Entry& entry);
  std::deque<Entry>::iterator locate(const std::optional<std::string>& request_id);
  std::deque<Entry>::iterator erase(std::deque<Entry>::iterator it);
  void drop_front();

  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::deque<Entry> entries_;
};

// Drafts that scouts delivered over HTTP, by work id, until GET
// "/pop-result" takes them. One draft per work id.
class DraftResultStore {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 1024;
  static constexpr std::size_t kDefaultMaxBytes = 32u << 20;

  explicit DraftResultStore(std::size_t max_entries = kDefaultMaxEntries, std::size_t max_bytes = kDefaultMaxBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // Whether a draft for `work_id` is held and not yet handed out.
  bool contains(const std::string& work_id) const { return find(work_id) != nullptr; }
  // Files the draft unless one is held for `work_id` already (null then; a
  // spent one is replaced); then drops the oldest drafts while over the
  // count or the byte bound. Returns the claim its queued copy carries.
  std::shared_ptr<DraftClaim> insert(const std::string& work_id, wire::WorkResponse response);
  // The draft for `work_id` unless it is spent; null otherwise.
  const wire::WorkResponse* find(const std::string& work_id) const;
  // The same, removed and claimed; a spent entry met is removed too.
  std::optional<wire::WorkResponse> take(const std::string& work_id);
  // Removes the entry for `work_id` when its queued copy was handed out.
  void drop_spent(const std::string& work_id);

  std::size_t size() const { return by_id_.size(); }
  bool empty() const { return by_id_.empty(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    wire::WorkResponse response;
    uint64_t order;
    std::size_t bytes;
    std::shared_ptr<DraftClaim> claim;
  };
  void erase(std::unordered_map<std::string, Entry>::iterator it);

  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  uint64_t next_order_ = 0;
  std::unordered_map<std::string, Entry> by_id_;
  std::map<uint64_t, std::string> arrival_;  // order of filing -> work id
};

}  // namespace kovra::api
