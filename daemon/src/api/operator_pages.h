#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"

// The two operator pages: fixed HTML texts whose scripts read the node's
// own routes (same origin) and put every value into the page as text,
// never as markup, since registry entries come from any signer.
namespace kovra::api {

// The node control page: status, participation switch, log. Reads
// GET "/node/status" and "/node/logs" every 4 s; its button posts the
// negation of the current switch to "/node/toggle-participation".
extern const std::string_view kNodeUiPage;
// The operations dashboard: six summary cards and a table of registered
// nodes from GET "/metrics/summary", every 5 s.
extern const std::string_view kDashboardPage;

// GET "/node/ui" and GET "/dashboard": the page, "text/html; charset=utf-8".
boost::asio::awaitable<http::Reply> node_ui_handler(const AppState& state, http::Request& request);
boost::asio::awaitable<http::Reply> dashboard_handler(const AppState& state, http::Request& request);

}  // namespace kovra::api
