#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "api/browser_layer_session.h"
#include "api/node_registry.h"
#include "api/node_topology.h"
#include "api/race_pool.h"
#include "api/scout_records.h"
#include "api/work_stores.h"
#include "core/int128.h"
#include "gateway/fallback_config.h"
#include "inference/engine_turns.h"
#include "inference/kovra_engine.h"
#include "inference/scout_draft.h"
#include "ledger/state/ledger_state.h"
#include "ledger/state/ledger_store.h"
#include "metrics/alerts.h"
#include "metrics/backend.h"
#include "metrics/counters.h"
#include "metrics/latency_histogram.h"
#include "metrics/report_writer.h"
#include "network/layer_host_directory.h"
#include "network/private_mesh.h"
#include "network/reputation_file.h"
#include "network/reputation_store.h"
#include "network/tensor_types.h"
#include "node/env.h"
#include "node/pow.h"
#include "node/replay_window.h"
#include "node/signer_nonces.h"
#include "runtime/async_mutex.h"
#include "runtime/bounded_channel.h"
#include "runtime/write_behind.h"
#include "wire/browser_layer.h"
#include "wire/cbor/records/work_request.h"
#include "wire/node_control.h"
#include "wire/pipeline.h"
#include "wire/registry_payloads.h"
#include "wire/work.h"

namespace kovra::api {

template <typename T>
using SharedAtomic = std::shared_ptr<std::atomic<T>>;

// Peer id text to the connection record of that peer.
using PeerMap = std::unordered_map<std::string, wire::ConnectedPeer>;
// Signer key text to the last nonce accepted from it, for a bounded
// number of signers.
using NonceTable = node::SignerNonceTable;
// The node log ring: oldest line first, at most 200.
using NodeLogRing = std::deque<std::string>;
// Work id to the scout draft filed for it.
using FallbackRequestMap = std::unordered_map<std::string, gateway::FallbackRequest>;

// Channel capacities; the event loop owns the receivers of the first three.
inline constexpr std::size_t kWorkChannelCapacity = 256;
inline constexpr std::size_t kPipelineChannelCapacity = 256;
inline constexpr std::size_t kForwardResultChannelCapacity = 256;
inline constexpr std::size_t kDraftChannelCapacity = 64;

// The state every control-API handler, background task and the event loop
// shares. A copy (the per-request clone) shares every guarded object,
// atomic and channel and copies the plain settings; nothing in it is ever
// replaced, only locked and changed. Each guarded field has its own lock;
// code that holds two at once says in which order.
//
// Fields are declared in the order in which the node builds and clones
// them; build_app_state() is the one place that gives them their values.
struct AppState {
  runtime::Shared<NodeTopology> topology;
  runtime::Shared<PeerMap> peers;
  runtime::Shared<std::vector<std::string>> known_peers;
  runtime::Shared<WorkResultQueue> work_results;
  runtime::Shared<std::deque<wire::WorkRequest>> work_queue;
  runtime::ChannelSender<wire::WorkRequest> work_tx;
  runtime::ChannelSender<wire::PipelineForwardRequest> pipeline_tx;
  runtime::ChannelSender<network::ForwardPassActivation> forward_result_tx;
  u128 started_at_ms = 0;
  SharedAtomic<uint32_t> capacity;
  SharedAtomic<uint32_t> load;
  // Read by the metric routes; nothing writes it, so it stays 0.
  SharedAtomic<uint32_t> latency_ms;
  std::shared_ptr<metrics::LatencyHistogram> latency_histogram;
  // Each locally made credit transaction takes the current value and adds
  // one with a single fetch-and-add, so two tasks never share a nonce.
  SharedAtomic<uint64_t> credit_nonce;
  runtime::Shared<ScoutMap> scouts;
  runtime::Shared<std::deque<network::BackwardPassGradient>> backward_gradients;
  runtime::Shared<network::LayerHostDirectory> layer_hosts;
  runtime::Shared<RacePool> race_pool;
  runtime::Shared<ledger::LedgerState> ledger;
  std::shared_ptr<ledger::LedgerStore> ledger_store;
  runtime::Shared<BrowserSessionMap> browser_sessions;
  runtime::Shared<std::deque<wire::BrowserLayerWorkItem>> browser_work_queue;
  std::string wallet_address;
  std::string model_id = "default-model";
  uint32_t layer_start = 0;
  uint32_t layer_end = 0;
  uint64_t race_pool_size = 3;
  uint64_t race_timeout_ms = 3000;
  // Filled at most once, by the engine step of start-up; never cleared.
  runtime::Shared<std::optional<inference::KovraEngine>> engine;
  // Set once start-up has put an engine into `engine`. The health route
  // reads this instead of the engine lock, which a generation holds for
  // its whole run.
  SharedAtomic<bool> engine_loaded;
  // Generations take the engine in turns, round-robin between sources.
  std::shared_ptr<inference::EngineTurns> engine_turns;
  runtime::Shared<NonceTable> request_nonces;
  std::shared_ptr<metrics::MetricsCounters> metrics;
  runtime::Shared<NodeRegistry> node_registry;
  std::shared_ptr<const metrics::MetricsBackend> metrics_backend;
  // The one writer of that store: the metrics-report route queues its rows
  // here and the shutdown flushes them (see report_writer.h).
  std::shared_ptr<metrics::MetricReportWriter> metric_reports;
  u128 heartbeat_timeout_ms = 30000;
  runtime::Shared<DraftResultStore> draft_results;
  runtime::Shared<network::ReputationStore> reputation;
  std::string reputation_path;
  // Serialises the saves of node_reputation.json (at reputation_path).
  std::shared_ptr<network::ReputationFile> reputation_file;
  // Writes that file behind the changes, at most once per gap
  // (kReputationSaveGap); see reputation_updates.h.
  std::shared_ptr<runtime::WriteBehind> reputation_saves;
  std::string node_role = "gateway";
  SharedAtomic<bool> participation_enabled;
  wire::ResourcePolicy resource_policy{0.5f, 0.5f, false, 0.85f};
  runtime::Shared<NodeLogRing> node_logs;
  // The same text as wallet_address: the node's Ed25519 public key in hex.
  std::string node_pubkey;
  uint64_t heartbeat_interval_seconds = 10;
  std::optional<std::string> public_host;
  uint16_t tcp_port = 4001;
  uint16_t webrtc_port = 9090;
  uint16_t quic_port = 9092;
  runtime::Shared<FallbackRequestMap> fallback_requests;
  std::shared_ptr<const gateway::FallbackConfig> fallback_config;
  runtime::Shared<node::ReplayWindow> gossip_replay;
  runtime::Shared<node::PowState> pow;
  runtime::Shared<network::PrivateMeshRegistry> private_mesh;
  runtime::Shared<metrics::AlertManager> alerts;
  runtime::Shared<std::unordered_set<std::string>> api_keys;
  std::optional<std::string> admin_key;
  runtime::Shared<std::vector<std::string>> ice_servers;
  runtime::ChannelSender<inference::ScoutDraft> draft_tx;
  runtime::Shared<runtime::ChannelReceiver<inference::ScoutDraft>> draft_rx;
  runtime::Shared<inference::ScoutCooldown> scout_cooldown;

  // The per-request and per-task copy.
  AppState clone() const { return *this; }
};

// The receiving ends of the channels that carry work from the HTTP side
// into the event loop. Dropping them closes the channels.
struct EventLoopReceivers {
  runtime::ChannelReceiver<wire::WorkRequest> work_rx;
  runtime::ChannelReceiver<wire::PipelineForwardRequest> pipeline_rx;
  runtime::ChannelReceiver<network::ForwardPassActivation> forward_result_rx;
};

// How often at most a busy node rewrites its reputation file (the whole
// map, up to some tens of MiB); honest updates are far rarer.
inline constexpr std::chrono::milliseconds kReputationSaveGap{5000};

// What start-up knows when it builds the state. The defaults are the
// node's own defaults, so tests can build a state from an empty value.
struct AppStateInputs {
  NodeTopology topology;
  std::vector<std::string> known_peers;
  std::string wallet_address;
  std::string model_id = "default-model";
  uint32_t layer_start = 0;
  uint32_t layer_end = 0;
  uint64_t race_pool_size = 3;
  uint64_t race_timeout_ms = 3000;
  ledger::LedgerState ledger;
  // Absent: a state without ledger files (tests of unrelated parts).
  std::shared_ptr<ledger::LedgerStore> ledger_store;
  metrics::MetricsBackend metrics_backend = metrics::MetricsBackend::disabled();
  u128 heartbeat_timeout_ms = 30000;
  // Signers whose last nonce the signed routes keep.
  std::size_t request_nonce_signers = NonceTable::kDefaultCapacity;
  network::NodeReputationMap reputations;
  std::string reputation_path = "node_reputation.json";
  // Least time between two writes of the reputation file.
  std::chrono::milliseconds reputation_save_gap = kReputationSaveGap;
  // Where background saves run: the node's pool, not the lane of the
  // caller whose change started one. Empty in tests that run no pool.
  boost::asio::any_io_executor background;
  std::string node_role = "gateway";
  wire::ResourcePolicy resource_policy{0.5f, 0.5f, false, 0.85f};
  uint64_t heartbeat_interval_seconds = 10;
  std::optional<std::string> public_host;
  uint16_t tcp_port = 4001;
  uint16_t webrtc_port = 9090;
  uint16_t quic_port = 9092;
  gateway::FallbackConfig fallback_config;
  std::unordered_set<std::string> api_keys;
  std::optional<std::string> admin_key;
  std::vector<std::string> ice_servers;
};

struct BuiltAppState {
  AppState state;
  EventLoopReceivers receivers;
};

// Builds every field at once, in declaration order, and the four channels
// (work 256, pipeline 256, forward results 256, drafts 64). credit_nonce
// starts at the larger of the ledger's height + 1 and the wallet's last
// nonce + 1, saturating.
BuiltAppState build_app_state(AppStateInputs inputs);

// A state for tests of the control API: every shared object exists with its
// start value and the reputation file is at reputation_path, written after
// every change (no gap), so that a test's io_context that runs until its
// work is done is not held for a gap. The event
// loop's receivers are dropped, so sends on those channels report closed.
AppState make_app_state(std::string reputation_path, network::NodeReputationMap reputations = {});

// Start-up values read from the environment, once.
// KOVRA_HEARTBEAT_TIMEOUT_MS: an unsigned decimal (one leading "+" allowed,
// no white space) that fits 128 bits, else 30000.
u128 heartbeat_timeout_from_env(const node::EnvLookup& env);
// KOVRA_API_KEYS: comma-separated, each piece trimmed, empty pieces dropped.
std::unordered_set<std::string> api_keys_from_env(const node::EnvLookup& env);
// KOVRA_ADMIN_KEY: the value untrimmed when set and not empty.
std::optional<std::string> admin_key_from_env(const node::EnvLookup& env);

}  // namespace kovra::api
