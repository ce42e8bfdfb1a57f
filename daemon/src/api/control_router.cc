/*
 * Maps the control API's method and path pairs to handler coroutines and runs the server that
 * answers them. A static table becomes a router whose closures share one copy of the state; on a
 * loopback address each closure goes through a Host check before its handler. The server task
 * builds that router, ties the server to the shutdown gate, binds, and then stays in serve() until
 * that returns. A bind or serve failure ends only this task, with a line on standard error.
 */
#include "api/control_router.h"

#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "api/admin_api_keys.h"
#include "api/browser_layer_routes.h"
#include "api/http/loopback_guard.h"
#include "api/http/server.h"
#include "api/shutdown_gate.h"
#include "api/layers_next_route.h"
#include "api/ledger_routes.h"
#include "api/metrics_handlers.h"
#include "api/node_info_routes.h"
#include "api/node_log_ring.h"
#include "api/operator_pages.h"
#include "api/participation.h"
#include "api/pipeline_routes.h"
#include "api/pow_routes.h"
#include "api/registry_routes.h"
#include "api/private_mesh_routes.h"
#include "api/scout_penalty_routes.h"
#include "api/work_pickup_routes.h"
#include "core/log.h"
#include "api/generation/generation_routes.h"

namespace kovra::api {
namespace {

using http::HeadMode;
using http::Method;
// Handlers read the router's one copy of the state, which lives as long as
// the server's connections do; a handler that starts work outliving its
// request copies what that work needs.
using Bound = boost::asio::awaitable<http::Reply> (*)(const AppState&, http::Request&);

// Generation: chat completions, the generation WebSocket, drafts and work.
using inference::broadcast_work_route;
using inference::chat_completions_route;
using inference::signed_broadcast_work_route;
using inference::signed_submit_draft_route;
using inference::submit_draft_route;
using inference::ws_generate_route;

// One row of the table. It holds a plain function pointer and a view of a literal, so the state is
// attached only when a router is built. A row that names no head mode gets kRunsHandler, so a new
// route whose GET takes something out has to say kPeek itself.
struct RouteSpec {
  Method method;
  std::string_view path;
  Bound handler;
  HeadMode head = HeadMode::kRunsHandler;
};

// Registration order. Routes whose GET removes an item answer HEAD
// without removing it.
constexpr HeadMode kPeek = HeadMode::kWithoutEffects;
// Several handlers are reachable under two paths, such as /pop-work and /v1/scout/work. Each path
// is a row of its own, so a change of handler or head mode has to be made in both rows.
// /scout/penalty also has two rows, but there the method picks between two different handlers.
const RouteSpec kRoutes[] = {
    {Method::kGet, "/health", health_handler},
    {Method::kGet, "/v1/system/health", health_handler},
    {Method::kGet, "/connectivity", connectivity_handler},
    {Method::kGet, "/v1/system/connectivity", connectivity_handler},
    {Method::kGet, "/topology", topology_handler},
    {Method::kGet, "/v1/system/topology", topology_handler},
    {Method::kGet, "/wallet/address", wallet_address_handler},
    {Method::kGet, "/node/status", node_status_handler},
    {Method::kGet, "/node/ui", node_ui_handler},
    {Method::kPost, "/node/toggle-participation", toggle_participation_handler},
    {Method::kGet, "/node/logs", node_logs_handler},
    {Method::kGet, "/peers", peers_handler},
    {Method::kGet, "/v1/system/peers", peers_handler},
    {Method::kGet, "/ledger/head", ledger_head_handler},
    {Method::kGet, "/ledger/stats", ledger_stats_handler},
    {Method::kGet, "/ledger/export", ledger_export_handler},
    {Method::kGet, "/layers/next", layers_next_handler},
    {Method::kPost, "/browser-layer/register", browser_layer_register_handler},
    {Method::kGet, "/browser-layer/work", browser_layer_work_handler, kPeek},
    {Method::kPost, "/browser-layer/submit", browser_layer_submit_handler},
    {Method::kGet, "/credits/:wallet", credits_balance_handler},
    {Method::kGet, "/credits/tx/:tx_id", credit_tx_handler},
    {Method::kPost, "/pipeline/forward", pipeline_forward_handler},
    {Method::kGet, "/pipeline/pop-forward-result", pipeline_pop_forward_result_handler, kPeek},
    {Method::kPost, "/broadcast-work", broadcast_work_route},
    {Method::kPost, "/signed/broadcast-work", signed_broadcast_work_route},
    {Method::kGet, "/pop-result", pop_result_handler, kPeek},
    {Method::kGet, "/pop-work", pop_work_handler, kPeek},
    {Method::kGet, "/v1/scout/work", pop_work_handler, kPeek},
    {Method::kPost, "/submit-draft", submit_draft_route},
    {Method::kPost, "/v1/scout/draft", submit_draft_route},
    {Method::kGet, "/v1/pow/challenge", pow_challenge_handler},
    {Method::kPost, "/v1/pow/verify", pow_verify_handler},
    {Method::kPost, "/signed/submit-draft", signed_submit_draft_route},
    {Method::kPost, "/signed/register-node", signed_register_node_handler},
    {Method::kPost, "/signed/heartbeat", signed_heartbeat_handler},
    {Method::kPost, "/signed/deregister-node", signed_deregister_node_handler},
    {Method::kPost, "/signed/metrics-report", signed_metrics_report_handler},
    {Method::kGet, "/alerts", alerts_handler},
    {Method::kPost, "/private-mesh/register", private_mesh_register_handler},
    {Method::kPost, "/private-mesh/deregister", private_mesh_deregister_handler},
    {Method::kGet, "/private-mesh/groups", private_mesh_groups_handler},
    {Method::kPost, "/private-mesh/route", private_mesh_route_handler},
    {Method::kPost, "/admin/api-keys", admin_api_keys_handler},
    {Method::kPost, "/v1/chat/completions", chat_completions_route},
    {Method::kGet, "/ws/generate", ws_generate_route},
    {Method::kPost, "/scout/penalty", scout_penalty_update_handler},
    {Method::kGet, "/scout/penalty", scout_penalty_list_handler},
    {Method::kGet, "/metrics", metrics_handler},
    {Method::kGet, "/metrics/summary", metrics_summary_handler},
    {Method::kGet, "/metrics/latency-profile", latency_profile_handler},
    {Method::kGet, "/dashboard", dashboard_handler},
};

// A coroutine of its own, so that its frame owns a share of the state while the handler it awaits
// works on a bare reference to it. The request is only referenced and has to outlive the reply.
boost::asio::awaitable<http::Reply> local_only(std::shared_ptr<const AppState> state, Bound handler,
                                               http::Request& req) {
  // Checked before the handler is called, so a refused request runs no handler code.
  if (auto refusal = http::non_loopback_host_refusal(req)) co_return std::move(*refusal);
  co_return co_await handler(*state, req);
}

}  // namespace

http::Router build_control_router(const AppState& state, bool loopback_only) {
  http::Router router;
  // One copy shared by every route: a copy per request would touch dozens
  // of shared counts, from every server thread, on each request.
  auto shared = std::make_shared<const AppState>(state);
  for (const RouteSpec& route : kRoutes) {
    Bound handler = route.handler;
    http::Handler bound;
    // Chosen once for the whole router, not per request.
    if (loopback_only) {
      bound = [shared, handler](http::Request& req) { return local_only(shared, handler, req); };
    } else {
      // This coroutine gets only a reference to the state. The pointer captured by the closure is
      // what owns it, so the closure has to outlive the handler's run.
      bound = [shared, handler](http::Request& req) { return handler(*shared, req); };
    }
    router.add(http::Route{route.method, std::string(route.path), std::move(bound), route.head});
  }
  return router;
}

// The parameters are taken by value because the coroutine can be suspended long after its caller's
// arguments have gone.
boost::asio::awaitable<void> run_control_plane_server(AppState state, boost::asio::ip::address bind_address,
                                                      uint16_t control_port, http::CorsPolicy cors) {
  http::HttpServer server(build_control_router(state, bind_address.is_loopback()), std::move(cors));
  // Set before the bind, so the closing signal is in place before a first request can arrive.
  server.refuse_requests_once(shutdown_gate().closing());
  boost::asio::ip::tcp::endpoint endpoint(bind_address, control_port);
  std::string addr = bind_address.is_v6() ? "[" + bind_address.to_string() + "]" : bind_address.to_string();
  addr += ":" + std::to_string(control_port);
  // Logged ahead of the bind, so this entry alone does not show that the port was obtained.
  log::info("kovra_daemon", "control-plane HTTP server starting", {{"addr", addr}});
  Status bound = server.bind(co_await boost::asio::this_coro::executor, endpoint);
  if (!bound.ok()) {
    std::fprintf(stderr, "failed to bind control-plane port: %s\n", bound.error().message().c_str());
    co_return;
  }
  // The server is a local of this frame, so it lasts only as long as the task waits here.
  Status served = co_await server.serve();
  if (!served.ok()) std::fprintf(stderr, "control-plane server crashed: %s\n", served.error().message().c_str());
}

}  // namespace kovra::api
