#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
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

// The memory a response holds: the record and the heap bytes of its texts
// (a short text lives inside its string object). An estimate, close enough
// to bound a store by.
std::size_t held_bytes(const wire::WorkResponse& response);

// Work responses waiting to be taken, oldest first.
class WorkResultQueue {
 public:
  static constexpr std::size_t kDefaultMaxBytes = 64u << 20;

  explicit WorkResultQueue(std::size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

  // Appends `response`, then drops the oldest entries while more than
  // `max_entries` are held or the entries hold more than the byte bound
  // (a response larger than the whole bound is dropped itself).
  void push(wire::WorkResponse response, std::size_t max_entries);

  // The oldest response for `request_id` (any request when none); null when
  // there is none.
  const wire::WorkResponse* find(const std::optional<std::string>& request_id) const;
  // The same, removed from the queue.
  std::optional<wire::WorkResponse> take(const std::optional<std::string>& request_id);
  // Removes the oldest entry equal to `response`; false when there is none.
  bool remove(const wire::WorkResponse& response);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t bytes() const { return bytes_; }
  const std::deque<wire::WorkResponse>& entries() const { return entries_; }
  const wire::WorkResponse& front() const { return entries_.front(); }
  const wire::WorkResponse& back() const { return entries_.back(); }

 private:
  std::deque<wire::WorkResponse>::iterator locate(const std::optional<std::string>& request_id);
  void drop_front();

  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::deque<wire::WorkResponse> entries_;
};

// Drafts that scouts delivered over HTTP, by work id, until GET
// "/pop-result" takes them. One draft per work id.
class DraftResultStore {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 1024;
  static constexpr std::size_t kDefaultMaxBytes = 32u << 20;

  explicit DraftResultStore(std::size_t max_entries = kDefaultMaxEntries, std::size_t max_bytes = kDefaultMaxBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  bool contains(const std::string& work_id) const { return by_id_.contains(work_id); }
  // Files the draft unless one is held for `work_id` already (false then);
  // then drops the oldest drafts while over the count or the byte bound.
  bool insert(const std::string& work_id, wire::WorkResponse response);
  const wire::WorkResponse* find(const std::string& work_id) const;
  std::optional<wire::WorkResponse> take(const std::string& work_id);

  std::size_t size() const { return by_id_.size(); }
  bool empty() const { return by_id_.empty(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    wire::WorkResponse response;
    uint64_t order;
    std::size_t bytes;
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
