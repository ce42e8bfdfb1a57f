#include "api/work_stores.h"

#include <algorithm>

namespace kovra::api {
namespace {

// Heap bytes of a string beyond its object: none while the text fits the
// small-string buffer.
std::size_t heap_bytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? heap_block_bytes(s.capacity() + 1) : 0;
}

// The block of the claim that a draft's two entries share, counted by
// each: control block and flag in one allocation.
constexpr std::size_t kClaimBytes = 32;

}  // namespace

std::size_t heap_block_bytes(std::size_t n) {
  if (n == 0) return 0;
  return std::max<std::size_t>(32, (n + sizeof(std::size_t) + 15) & ~std::size_t{15});
}

std::size_t held_bytes(const wire::WorkResponse& response) {
  std::size_t n = sizeof(wire::WorkResponse) + heap_bytes(response.request_id) + heap_bytes(response.peer_id);
  n += heap_block_bytes(response.draft_tokens.capacity() * sizeof(std::string));
  for (const std::string& token : response.draft_tokens) n += heap_bytes(token);
  return n;
}

std::size_t WorkResultQueue::entry_bytes(const Entry& entry) {
  // held_bytes counts the response record itself; the deque holds the
  // entry around it in blocks of its own.
  return held_bytes(entry.response) + (sizeof(Entry) - sizeof(wire::WorkResponse)) +
         (entry.claim != nullptr ? kClaimBytes : 0);
}

void WorkResultQueue::push(wire::WorkResponse response, std::size_t max_entries,
                           std::shared_ptr<DraftClaim> claim) {
  if (claim != nullptr && claim->claimed()) return;
  entries_.push_back(Entry{std::move(response), std::move(claim)});
  bytes_ += entry_bytes(entries_.back());
  while (!entries_.empty() && (entries_.size() > max_entries || bytes_ > max_bytes_)) drop_front();
}

std::deque<WorkResultQueue::Entry>::iterator WorkResultQueue::erase(std::deque<Entry>::iterator it) {
  bytes_ -= std::min(bytes_, entry_bytes(*it));
  return entries_.erase(it);
}

void WorkResultQueue::drop_front() { erase(entries_.begin()); }

std::deque<WorkResultQueue::Entry>::iterator WorkResultQueue::locate(const std::optional<std::string>& request_id) {
  return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return !e.spent() && (!request_id || e.response.request_id == *request_id);
  });
}

const wire::WorkResponse* WorkResultQueue::find(const std::optional<std::string>& request_id) const {
  auto it = const_cast<WorkResultQueue*>(this)->locate(request_id);
  return it == entries_.end() ? nullptr : &it->response;
}

std::optional<wire::WorkResponse> WorkResultQueue::take(const std::optional<std::string>& request_id) {
  for (auto it = locate(request_id); it != entries_.end(); it = locate(request_id)) {
    // The filed entry may be claimed between the look and the claim.
    const bool ours = it->claim == nullptr || it->claim->claim();
    bytes_ -= std::min(bytes_, entry_bytes(*it));
    wire::WorkResponse found = std::move(it->response);
    entries_.erase(it);
    if (ours) return found;
  }
  return std::nullopt;
}

void WorkResultQueue::drop_spent() {
  for (auto it = entries_.begin(); it != entries_.end();) it = it->spent() ? erase(it) : std::next(it);
}

std::shared_ptr<DraftClaim> DraftResultStore::insert(const std::string& work_id, wire::WorkResponse response) {
  if (auto held = by_id_.find(work_id); held != by_id_.end()) {
    if (!held->second.claim->claimed()) return nullptr;
    erase(held);
  }
  // The response, the map's node around it (next link, key, the rest of
  // the entry, cached hash) with its bucket, the key's text, and the
  // arrival order's tree node with its own copy of the key.
  using Node = std::pair<const std::string, Entry>;
  const std::size_t key_text = work_id.size() > std::string().capacity() ? heap_block_bytes(work_id.size() + 1) : 0;
  const std::size_t bytes = held_bytes(response) + kClaimBytes +
                            heap_block_bytes(3 * sizeof(void*) + sizeof(Node)) - sizeof(wire::WorkResponse) +
                            sizeof(void*) + key_text +
                            heap_block_bytes(4 * sizeof(void*) + sizeof(std::pair<const uint64_t, std::string>)) +
                            key_text;
  const uint64_t order = next_order_++;
  auto claim = std::make_shared<DraftClaim>();
  by_id_.emplace(work_id, Entry{std::move(response), order, bytes, claim});
  arrival_.emplace(order, work_id);
  bytes_ += bytes;
  while (!arrival_.empty() && (by_id_.size() > max_entries_ || bytes_ > max_bytes_)) {
    erase(by_id_.find(arrival_.begin()->second));
  }
  return claim;
}

void DraftResultStore::erase(std::unordered_map<std::string, Entry>::iterator it) {
  bytes_ -= std::min(bytes_, it->second.bytes);
  arrival_.erase(it->second.order);
  by_id_.erase(it);
}

const wire::WorkResponse* DraftResultStore::find(const std::string& work_id) const {
  auto it = by_id_.find(work_id);
  return it == by_id_.end() || it->second.claim->claimed() ? nullptr : &it->second.response;
}

std::optional<wire::WorkResponse> DraftResultStore::take(const std::string& work_id) {
  auto it = by_id_.find(work_id);
  if (it == by_id_.end()) return std::nullopt;
  const bool ours = it->second.claim->claim();
  wire::WorkResponse found = std::move(it->second.response);
  erase(it);
  if (!ours) return std::nullopt;
  return found;
}

void DraftResultStore::drop_spent(const std::string& work_id) {
  auto it = by_id_.find(work_id);
  if (it != by_id_.end() && it->second.claim->claimed()) erase(it);
}

}  // namespace kovra::api
