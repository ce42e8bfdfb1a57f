#pragma once

namespace kovra::api {

// The forward-race bookkeeping behind AppState::race_pool: open races keyed
// by request and step, and the won results waiting for GET
// "/pipeline/pop-forward-result". Its operations come with the event loop's
// forward-race handling; until then the pool holds nothing.
class RacePool {
 public:
  RacePool() = default;
};

}  // namespace kovra::api
