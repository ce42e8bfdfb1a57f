#include "api/app_state.h"

namespace kovra::api {

AppState make_app_state(std::string reputation_path, network::NodeReputationMap reputations) {
  AppState s;
  s.topology = runtime::make_shared_guarded<NodeTopology>();
  s.scouts = runtime::make_shared_guarded<ScoutMap>();
  s.request_nonces = runtime::make_shared_guarded<NonceTable>();
  s.reputation = runtime::make_shared_guarded<network::ReputationStore>(std::move(reputations));
  s.node_logs = runtime::make_shared_guarded<NodeLogRing>();
  s.alerts = runtime::make_shared_guarded<metrics::AlertManager>();
  s.capacity = std::make_shared<std::atomic<uint32_t>>(100);
  s.load = std::make_shared<std::atomic<uint32_t>>(0);
  s.latency_ms = std::make_shared<std::atomic<uint32_t>>(0);
  s.participation_enabled = std::make_shared<std::atomic<bool>>(true);
  s.latency_histogram = std::make_shared<metrics::LatencyHistogram>();
  s.metrics = std::make_shared<metrics::MetricsCounters>();
  s.reputation_file = std::make_shared<network::ReputationFile>(reputation_path);
  s.reputation_path = std::move(reputation_path);
  return s;
}

}  // namespace kovra::api
