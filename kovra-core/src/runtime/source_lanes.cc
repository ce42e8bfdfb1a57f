#include "runtime/source_lanes.h"

#include <algorithm>
#include <vector>

namespace kovra::runtime {

namespace {
// Lanes of sources with no connection left are forgotten once the map has
// grown past this many entries since it was last swept.
constexpr std::size_t kLanesBeforeSweep = 4096;
}  // namespace

SourceLanes::Executor SourceLanes::lane(const std::string& source) {
  std::lock_guard lk(mu_);
  std::shared_ptr<Lane> lane = lanes_[source].lock();
  if (!lane) {
    if (lanes_.size() > kLanesBeforeSweep) std::erase_if(lanes_, [](const auto& kv) { return kv.second.expired(); });
    lane = std::make_shared<Lane>();
    lane->source = source;
    lanes_[source] = lane;
  }
  return Executor(shared_from_this(), std::move(lane));
}

void SourceLanes::place(const std::shared_ptr<Lane>& lane) {
  const Place at{std::max(lane->used_to, clock_), lane->used_to, placed_++};
  waiting_.emplace(at, lane);
  lane->place = at;
}

SourceLanes::Taken SourceLanes::next_task() {
  std::lock_guard lk(mu_);
  if (waiting_.empty()) {
    --runners_;
    return {};
  }
  auto first = waiting_.begin();
  const uint64_t at = std::get<0>(first->first);
  std::shared_ptr<Lane> lane = std::move(first->second);
  waiting_.erase(first);
  lane->place.reset();
  clock_ = std::max(clock_, at);
  // Its work so far is counted from its turn's place, what it ran before
  // a pause being forgotten, and this task at what its tasks take: so a
  // lane of long tasks does not take every runner before one is done.
  const uint64_t charged = lane->typical;
  lane->used_to = std::max(lane->used_to, at) + charged;
  std::unique_ptr<Task> task = std::move(lane->tasks.front());
  lane->tasks.pop_front();
  if (!lane->tasks.empty()) place(lane);
  return {std::move(task), std::move(lane), charged};
}

bool SourceLanes::ran(const Taken& taken, uint64_t took) {
  const std::shared_ptr<Lane>& lane = taken.lane;
  std::lock_guard lk(mu_);
  // What it was counted when taken gives way to what it took (the count
  // may have been moved on since, past a pause: never below nothing).
  lane->used_to = lane->used_to - std::min(lane->used_to, taken.charged) + took;
  lane->typical = lane->typical == 0 ? took : lane->typical - lane->typical / 8 + took / 8;
  // A lane with more work waiting takes its place by what it has now run.
  if (lane->place) {
    waiting_.erase(*lane->place);
    place(lane);
  }
  if (!waiting_.empty() && !stopped_) return true;
  --runners_;
  return false;
}

void SourceLanes::stop() {
  std::vector<std::unique_ptr<Task>> dropped;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    for (auto& [place, lane] : waiting_) {
      for (auto& task : lane->tasks) dropped.push_back(std::move(task));
      lane->tasks.clear();
      lane->place.reset();
    }
    waiting_.clear();
  }
  // Outside the lock: a task's destruction may hand another over.
}

}  // namespace kovra::runtime
