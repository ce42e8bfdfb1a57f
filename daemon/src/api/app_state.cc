/*
 * Puts together the state the API's handlers share, and reads some of its settings from the
 * environment. build_app_state makes the channels, moves the inputs into locked, atomic or plain
 * fields, and returns the state beside the receivers of three channels; the fourth, for drafts,
 * stays in the state. The order of the assignments matters, since some fields are made from
 * earlier ones and some inputs are moved away after their last use.
 */
#include "api/app_state.h"

#include <limits>

#include "api/reputation_updates.h"
#include "core/clock.h"
#include "node/runtime_config.h"

namespace kovra::api {

namespace {

template <typename T, typename... Args>
runtime::Shared<T> guarded(Args&&... args) {
  return runtime::make_shared_guarded<T>(std::forward<Args>(args)...);
}

// The value sits behind a shared pointer, so holders of copies of the pointer see each other's
// changes.
template <typename T>
SharedAtomic<T> atomic(T value) {
  return std::make_shared<std::atomic<T>>(value);
}

// Unsigned decimal with at most one leading "+", fitting 128 bits.
std::optional<u128> parse_u128_decimal(std::string_view text) {
  // A lone + leaves nothing and gives none; in ++5 the second + fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr u128 kMax = ~u128{0};
  u128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    u128 digit = static_cast<u128>(c - '0');
    // Tests before multiplying, since value * 10 + digit would wrap silently. With a limit of 255,
    // value 25 and digit 6 give (255 - 6) / 10 = 24, so 25 is refused; digit 5 gives 25 and 255 is
    // accepted.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

BuiltAppState build_app_state(AppStateInputs in) {
  auto [work_tx, work_rx] = runtime::make_bounded_channel<wire::WorkRequest>(kWorkChannelCapacity);
  auto [pipeline_tx, pipeline_rx] =
      runtime::make_bounded_channel<wire::PipelineForwardRequest>(kPipelineChannelCapacity);
  auto [forward_tx, forward_rx] =
      runtime::make_bounded_channel<network::ForwardPassActivation>(kForwardResultChannelCapacity);
  auto [draft_tx, draft_rx] = runtime::make_bounded_channel<inference::ScoutDraft>(kDraftChannelCapacity);

  // Past both the height and this wallet's last nonce in the ledger: a
  // node that paid more often than the ledger grew would otherwise repeat
  // its own nonces after a restart, and every ledger would refuse them.
  const uint64_t first_nonce = in.ledger.next_credit_nonce(in.wallet_address);

  AppState s;
  s.topology = guarded<NodeTopology>(std::move(in.topology));
  s.peers = guarded<PeerMap>();
  s.known_peers = guarded<std::vector<std::string>>(std::move(in.known_peers));
  s.work_results = guarded<WorkResultQueue>();
  s.work_queue = guarded<std::deque<wire::WorkRequest>>();
  s.work_tx = std::move(work_tx);
  s.pipeline_tx = std::move(pipeline_tx);
  s.forward_result_tx = std::move(forward_tx);
  s.started_at_ms = now_ms();
  s.capacity = atomic<uint32_t>(100);
  s.load = atomic<uint32_t>(0);
  s.latency_ms = atomic<uint32_t>(0);
  s.latency_histogram = std::make_shared<metrics::LatencyHistogram>();
  // first_nonce was read at the top because in.ledger is moved into the state further down.
  s.credit_nonce = atomic<uint64_t>(first_nonce);
  s.scouts = guarded<ScoutMap>();
  s.backward_gradients = guarded<std::deque<network::BackwardPassGradient>>();
  s.layer_hosts = guarded<network::LayerHostDirectory>();
  s.race_pool = guarded<RacePool>();
  s.ledger = guarded<ledger::LedgerState>(std::move(in.ledger));
  s.ledger_store = std::move(in.ledger_store);
  s.browser_sessions = guarded<BrowserSessionMap>();
  s.browser_work_queue = guarded<std::deque<wire::BrowserLayerWorkItem>>();
  // Copied, not moved: node_pubkey takes the same input by move below.
  s.wallet_address = in.wallet_address;
  s.model_id = std::move(in.model_id);
  s.layer_start = in.layer_start;
  s.layer_end = in.layer_end;
  s.race_pool_size = in.race_pool_size;
  s.race_timeout_ms = in.race_timeout_ms;
  s.engine = guarded<std::optional<inference::KovraEngine>>();
  s.engine_loaded = atomic<bool>(false);
  // Made from s.engine, so the engine must be assigned first.
  s.engine_turns = std::make_shared<inference::EngineTurns>(s.engine);
  s.request_nonces = guarded<NonceTable>(in.request_nonce_signers);
  s.metrics = std::make_shared<metrics::MetricsCounters>();
  s.node_registry = guarded<NodeRegistry>();
  s.metrics_backend = std::make_shared<const metrics::MetricsBackend>(std::move(in.metrics_backend));
  // The backend is dereferenced here, so it must be in place already.
  s.metric_reports = metrics::MetricReportWriter::start(*s.metrics_backend);
  s.heartbeat_timeout_ms = in.heartbeat_timeout_ms;
  s.draft_results = guarded<DraftResultStore>();
  s.reputation = guarded<network::ReputationStore>(std::move(in.reputations));
  s.reputation_file = std::make_shared<network::ReputationFile>(in.reputation_path);
  // Gets the state as filled in so far, with the reputations and their file already set; fields
  // assigned below are still at their defaults in s.
  s.reputation_saves =
      reputation_write_behind(s, runtime::WritePace{in.reputation_save_gap, kReputationWriteRate}, in.background);
  // Moved only now, since ReputationFile was made from the same path.
  s.reputation_path = std::move(in.reputation_path);
  s.node_role = std::move(in.node_role);
  s.participation_enabled = atomic<bool>(true);
  s.resource_policy = in.resource_policy;
  s.node_logs = guarded<NodeLogRing>();
  s.node_pubkey = std::move(in.wallet_address);
  s.heartbeat_interval_seconds = in.heartbeat_interval_seconds;
  s.public_host = std::move(in.public_host);
  s.tcp_port = in.tcp_port;
  s.webrtc_port = in.webrtc_port;
  s.quic_port = in.quic_port;
  s.fallback_requests = guarded<FallbackRequestMap>();
  s.fallback_config = std::make_shared<const gateway::FallbackConfig>(std::move(in.fallback_config));
  s.gossip_replay = guarded<node::ReplayWindow>();
  s.pow = guarded<node::PowState>();
  s.private_mesh = guarded<network::PrivateMeshRegistry>();
  s.alerts = guarded<metrics::AlertManager>();
  s.api_keys = guarded<std::unordered_set<std::string>>(std::move(in.api_keys));
  s.admin_key = std::move(in.admin_key);
  s.ice_servers = guarded<std::vector<std::string>>(std::move(in.ice_servers));
  s.draft_tx = std::move(draft_tx);
  // This receiver stays in the state behind a lock; the other three go to the caller below.
  s.draft_rx = guarded<runtime::ChannelReceiver<inference::ScoutDraft>>(std::move(draft_rx));
  s.scout_cooldown = guarded<inference::ScoutCooldown>();

  return BuiltAppState{std::move(s), EventLoopReceivers{std::move(work_rx), std::move(pipeline_rx),
                                                        std::move(forward_rx)}};
}

AppState make_app_state(std::string reputation_path, network::NodeReputationMap reputations) {
  AppStateInputs in;
  in.reputation_path = std::move(reputation_path);
  in.reputations = std::move(reputations);
  // Only the state is kept; the three receivers are destroyed with the temporary.
  AppState state = build_app_state(std::move(in)).state;
  // Written after every change, whatever the file's size.
  state.reputation_saves = reputation_write_behind(state, std::chrono::milliseconds(0));
  return state;
}

u128 heartbeat_timeout_from_env(const node::EnvLookup& env) {
  constexpr u128 kDefault = 30000;
  auto text = node::env_text(env, "KOVRA_HEARTBEAT_TIMEOUT_MS");
  if (!text) return kDefault;
  // Unset or unreadable text gives 30000: 30s and -1 fail the parse, while +500 gives 500 and 0 is
  // taken as it is.
  return parse_u128_decimal(*text).value_or(kDefault);
}

std::unordered_set<std::string> api_keys_from_env(const node::EnvLookup& env) {
  std::unordered_set<std::string> keys;
  auto text = node::env_text(env, "KOVRA_API_KEYS");
  if (!text) return keys;
  // A key listed twice is held once.
  for (std::string& piece : node::split_trimmed_list(*text)) keys.insert(std::move(piece));
  return keys;
}

std::optional<std::string> admin_key_from_env(const node::EnvLookup& env) {
  auto text = node::env_text(env, "KOVRA_ADMIN_KEY");
  // An empty value counts as unset, so the handler answers 501. Kept as a key, it would match an
  // empty x-kovra-admin header.
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace kovra::api
