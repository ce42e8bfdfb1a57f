/*
 * Answers the private-mesh requests against one registry shared through AppState. A handler that
 * takes a body parses it first and returns the reader's refusal at once, then turns the API key
 * into a group name, so the registry is given that name and not the key. Registry work sits in a
 * short scope that holds the lock, and the results are copied out of it. The JSON is built after
 * that scope, so formatting a reply does not hold up other requests.
 */
#include "api/private_mesh_routes.h"

#include <unordered_set>
#include <vector>

#include "api/http/extract.h"
#include "core/clock.h"
#include "codec/json/value.h"
#include "wire/private_mesh_group.h"
#include "wire/private_mesh_requests.h"

namespace kovra::api {

using network::private_mesh_group_key;

boost::asio::awaitable<http::Reply> private_mesh_register_handler(const AppState& state, http::Request& request) {
  auto body = http::json_body<wire::PrivateMeshRegisterRequest>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  auto& req = std::get<wire::PrivateMeshRegisterRequest>(body);
  const std::string key = private_mesh_group_key(req.api_key);
  size_t count = 0;
  {
    auto mesh = co_await state.private_mesh->lock();
    mesh->register_node(key, req.node_pubkey_hex, std::move(req.label), now_ms());
    // Read under the same lock as the registration, since another request could change the count
    // once the lock is released.
    count = mesh->group_count();
  }
  co_return http::json_response(json::json_object({{"group_count", count}, {"ok", true}}).to_compact());
}

boost::asio::awaitable<http::Reply> private_mesh_deregister_handler(const AppState& state, http::Request& request) {
  auto body = http::json_body<wire::PrivateMeshDeregisterRequest>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  const auto& req = std::get<wire::PrivateMeshDeregisterRequest>(body);
  const std::string key = private_mesh_group_key(req.api_key);
  bool removed = false;
  size_t count = 0;
  {
    auto mesh = co_await state.private_mesh->lock();
    // Reports whether the key's group existed, not whether the node was in it: a known key with a
    // node that is no member still gives true.
    removed = mesh->deregister(key, req.node_pubkey_hex);
    count = mesh->group_count();
  }
  co_return http::json_response(
      json::json_object({{"group_count", count}, {"ok", true}, {"removed", removed}}).to_compact());
}

boost::asio::awaitable<http::Reply> private_mesh_groups_handler(const AppState& state, http::Request&) {
  std::vector<network::PrivateMeshGroup> copies;
  {
    auto mesh = co_await state.private_mesh->lock();
    copies.reserve(mesh->group_count());
    // groups() yields pointers into the registry, so each group is copied before the lock goes; a
    // pointer kept longer could dangle.
    for (const network::PrivateMeshGroup* group : mesh->groups()) copies.push_back(*group);
  }
  json::JsonValue::Array groups;
  groups.reserve(copies.size());
  for (const network::PrivateMeshGroup& group : copies) {
    // Fails only for a creation time past the year 584 million.
    Result<json::JsonValue> value = json::to_json_value(group);
    // The null holds the failed group's place, so group_count still equals the array's length.
    groups.push_back(value.ok() ? std::move(value).value() : json::JsonValue(nullptr));
  }
  // Taken before the array is moved into the reply, after which its size could not be relied on.
  const size_t count = groups.size();
  co_return http::json_response(
      json::json_object({{"group_count", count}, {"groups", std::move(groups)}}).to_compact());
}

boost::asio::awaitable<http::Reply> private_mesh_route_handler(const AppState& state, http::Request& request) {
  auto body = http::json_body<wire::PrivateMeshRouteRequest>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  auto& req = std::get<wire::PrivateMeshRouteRequest>(body);
  const std::string key = private_mesh_group_key(req.api_key);
  // The set drops repeated peers, so ["bb22","bb22"] is matched once. The strings are moved out of
  // the request, which must not be read for them afterwards.
  std::unordered_set<std::string> connected(std::make_move_iterator(req.connected_peers.begin()),
                                            std::make_move_iterator(req.connected_peers.end()));
  std::optional<std::vector<std::string>> nodes;
  {
    auto mesh = co_await state.private_mesh->lock();
    nodes = mesh->route(key, connected);
  }
  json::JsonValue route = json::JsonValue::object();
  if (nodes) {
    json::JsonValue::Array list(std::make_move_iterator(nodes->begin()), std::make_move_iterator(nodes->end()));
    route.set("decision", "private_nodes").set("nodes", std::move(list));
  } else {
    route.set("decision", "fallback_to_centralized");
  }
  co_return http::json_response(json::json_object({{"ok", true}, {"route", std::move(route)}}).to_compact());
}

}  // namespace kovra::api
