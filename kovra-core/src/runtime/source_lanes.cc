#include "runtime/source_lanes.h"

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

std::unique_ptr<SourceLanes::Task> SourceLanes::next_task() {
  std::lock_guard lk(mu_);
  if (rotation_.empty()) return nullptr;
  std::shared_ptr<Lane> lane = std::move(rotation_.front());
  rotation_.pop_front();
  std::unique_ptr<Task> task = std::move(lane->tasks.front());
  lane->tasks.pop_front();
  if (lane->tasks.empty()) {
    lane->in_rotation = false;
  } else {
    rotation_.push_back(std::move(lane));
  }
  return task;
}

}  // namespace kovra::runtime
