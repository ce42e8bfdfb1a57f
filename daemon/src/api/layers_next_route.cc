/*
 * Answers a next-layer query by passing a short host list through three locked lookups and then a
 * ranking. The directory lookup fixes the list, and the loads and reputations are copied into
 * vectors parallel to it, where an empty slot means no record. The ranking sees only those copies,
 * and its order becomes the peers array.
 */
#include "api/layers_next_route.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/http/extract.h"
#include "core/clock.h"
#include "network/peer_ranking.h"
#include "codec/json/value.h"
#include "wire/queries.h"

namespace kovra::api {
namespace {

constexpr uint64_t kDefaultLimit = 3;
constexpr uint64_t kMaxLimit = 16;

}  // namespace

boost::asio::awaitable<http::Reply> layers_next_handler(const AppState& state, http::Request& request) {
  auto query = http::query_of<wire::LayersNextQuery>(request);
  // The query is either parsed or already a refusal, which goes back before any lock is taken.
  if (auto* refusal = std::get_if<http::Response>(&query)) co_return std::move(*refusal);
  const auto& q = std::get<wire::LayersNextQuery>(query);
  const std::string model_id = q.model_id.value_or(state.model_id);
  const size_t limit = static_cast<size_t>(std::clamp<uint64_t>(q.limit.value_or(kDefaultLimit), 1, kMaxLimit));
  // Only the reply uses this value; the directory is given current_layer itself. Without the check
  // 4294967295 + 1 would wrap to 0.
  const uint32_t next_layer =
      q.current_layer == std::numeric_limits<uint32_t>::max() ? q.current_layer : q.current_layer + 1;

  std::vector<std::string> hosts;
  {
    auto directory = co_await state.layer_hosts->lock();
    // Pruning comes before the lookup so that an expired announcement cannot take one of the limit
    // places.
    directory->prune_expired(now_ms());
    hosts = directory->next_layer_hosts(model_id, q.current_layer, limit);
  }
  // Only the hosts' own records are read, never the whole stores: what
  // other callers filled them with costs this request nothing.
  std::vector<std::optional<network::NodeLoad>> loads(hosts.size());
  {
    auto registry = co_await state.node_registry->lock();
    for (size_t i = 0; i < hosts.size(); ++i) {
      if (auto it = registry->find(hosts[i]); it != registry->end()) {
        loads[i] = network::NodeLoad{it->second.queue_depth, it->second.node_latency_ms};
      }
    }
  }
  std::vector<std::optional<network::NodeReputation>> reputations(hosts.size());
  {
    auto reputation = co_await state.reputation->lock();
    for (size_t i = 0; i < hosts.size(); ++i) {
      // The record pointer leads into the shared store, so the copy must be made before the lock
      // is released.
      if (const network::NodeReputation* record = reputation->find(hosts[i])) reputations[i] = *record;
    }
  }

  std::vector<network::PeerCandidate> candidates;
  candidates.reserve(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    // A null pointer stands for a host without that record. The others point into the two local
    // vectors, which stay unchanged here.
    candidates.push_back(network::build_peer_candidate(hosts[i], loads[i] ? &*loads[i] : nullptr,
                                                       reputations[i] ? &*reputations[i] : nullptr));
  }
  json::JsonValue peers = json::JsonValue::array();
  size_t count = 0;
  for (std::string& peer : network::rank_peers(std::move(candidates), limit)) {
    peers.push_back(std::move(peer));
    ++count;
  }
  co_return http::json_response(json::json_object({{"count", count},
                                                   {"current_layer", q.current_layer},
                                                   {"model_id", model_id},
                                                   {"next_layer", next_layer},
                                                   {"ok", true},
                                                   {"peers", std::move(peers)}})
                                    .to_compact());
}

}  // namespace kovra::api
