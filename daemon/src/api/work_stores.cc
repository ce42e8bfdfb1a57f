#include "api/work_stores.h"

#include <algorithm>

namespace kovra::api {
namespace {

// Heap bytes of a string beyond its object: none while the text fits the
// small-string buffer.
std::size_t heap_bytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

}  // namespace

std::size_t held_bytes(const wire::WorkResponse& response) {
  std::size_t n = sizeof(wire::WorkResponse) + heap_bytes(response.request_id) + heap_bytes(response.peer_id);
  n += response.draft_tokens.capacity() * sizeof(std::string);
  for (const std::string& token : response.draft_tokens) n += heap_bytes(token);
  return n;
}

void WorkResultQueue::push(wire::WorkResponse response, std::size_t max_entries) {
  bytes_ += held_bytes(response);
  entries_.push_back(std::move(response));
  while (!entries_.empty() && (entries_.size() > max_entries || bytes_ > max_bytes_)) drop_front();
}

void WorkResultQueue::drop_front() {
  bytes_ -= std::min(bytes_, held_bytes(entries_.front()));
  entries_.pop_front();
}

std::deque<wire::WorkResponse>::iterator WorkResultQueue::locate(const std::optional<std::string>& request_id) {
  if (!request_id) return entries_.begin();
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const wire::WorkResponse& r) { return r.request_id == *request_id; });
}

const wire::WorkResponse* WorkResultQueue::find(const std::optional<std::string>& request_id) const {
  auto it = const_cast<WorkResultQueue*>(this)->locate(request_id);
  return it == entries_.end() ? nullptr : &*it;
}

std::optional<wire::WorkResponse> WorkResultQueue::take(const std::optional<std::string>& request_id) {
  auto it = locate(request_id);
  if (it == entries_.end()) return std::nullopt;
  bytes_ -= std::min(bytes_, held_bytes(*it));
  wire::WorkResponse found = std::move(*it);
  entries_.erase(it);
  return found;
}

bool WorkResultQueue::remove(const wire::WorkResponse& response) {
  auto it = std::find(entries_.begin(), entries_.end(), response);
  if (it == entries_.end()) return false;
  bytes_ -= std::min(bytes_, held_bytes(*it));
  entries_.erase(it);
  return true;
}

bool DraftResultStore::insert(const std::string& work_id, wire::WorkResponse response) {
  if (by_id_.contains(work_id)) return false;
  const std::size_t bytes = held_bytes(response) + work_id.size();
  const uint64_t order = next_order_++;
  by_id_.emplace(work_id, Entry{std::move(response), order, bytes});
  arrival_.emplace(order, work_id);
  bytes_ += bytes;
  while (!arrival_.empty() && (by_id_.size() > max_entries_ || bytes_ > max_bytes_)) {
    erase(by_id_.find(arrival_.begin()->second));
  }
  return true;
}

void DraftResultStore::erase(std::unordered_map<std::string, Entry>::iterator it) {
  bytes_ -= std::min(bytes_, it->second.bytes);
  arrival_.erase(it->second.order);
  by_id_.erase(it);
}

const wire::WorkResponse* DraftResultStore::find(const std::string& work_id) const {
  auto it = by_id_.find(work_id);
  return it == by_id_.end() ? nullptr : &it->second.response;
}

std::optional<wire::WorkResponse> DraftResultStore::take(const std::string& work_id) {
  auto it = by_id_.find(work_id);
  if (it == by_id_.end()) return std::nullopt;
  wire::WorkResponse found = std::move(it->second.response);
  erase(it);
  return found;
}

}  // namespace kovra::api
