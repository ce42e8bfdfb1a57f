#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "metrics/latency_histogram.h"
#include "api/node_topology.h"
#include "api/scout_records.h"
#include "metrics/alerts.h"
#include "metrics/counters.h"
#include "network/reputation_file.h"
#include "network/reputation_store.h"
#include "runtime/async_mutex.h"
#include "wire/node_control.h"

namespace kovra::api {

template <typename T>
using SharedAtomic = std::shared_ptr<std::atomic<T>>;

// Signer key text to the last nonce accepted from it.
using NonceTable = std::unordered_map<std::string, uint64_t>;
// The node log ring: oldest line first, at most 200.
using NodeLogRing = std::deque<std::string>;

// The state every control-API handler and background task shares. A copy
// (the per-request clone) shares every guarded object, atomic and channel
// and copies the plain settings; nothing in it is ever replaced, only
// locked and changed. Each guarded field has its own lock; Parts that hold
// two at once say in which order.
//
// The node's start-up fills the fields it owns; make_app_state() gives
// every field its start value so that tests and the start-up begin alike.
struct AppState {
  // Guarded objects.
  runtime::Shared<NodeTopology> topology;
  runtime::Shared<ScoutMap> scouts;
  runtime::Shared<NonceTable> request_nonces;
  runtime::Shared<network::ReputationStore> reputation;
  runtime::Shared<NodeLogRing> node_logs;
  runtime::Shared<metrics::AlertManager> alerts;

  // Shared atomics and read-only objects.
  SharedAtomic<uint32_t> capacity;
  SharedAtomic<uint32_t> load;
  SharedAtomic<uint32_t> latency_ms;
  SharedAtomic<bool> participation_enabled;
  std::shared_ptr<metrics::LatencyHistogram> latency_histogram;
  std::shared_ptr<metrics::MetricsCounters> metrics;
  // Serialises the saves of node_reputation.json (at reputation_path).
  std::shared_ptr<network::ReputationFile> reputation_file;

  // Plain settings, fixed at start-up.
  std::string wallet_address;
  std::string public_key_hex;
  std::string node_pubkey;
  std::string node_role = "gateway";
  std::string reputation_path;
  wire::ResourcePolicy resource_policy{0.5f, 0.5f, false, 0.85f};
};

// A state whose every shared object exists with its start value:
// capacity 100, load 0, latency 0, participation on, empty stores, and the
// reputation file at `reputation_path`.
AppState make_app_state(std::string reputation_path, network::NodeReputationMap reputations = {});

}  // namespace kovra::api
