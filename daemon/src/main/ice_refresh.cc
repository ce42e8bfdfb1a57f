/*
 * Fetches a JSON list of ICE servers over HTTP and swaps it into a shared list. The loop awaits an
 * attempt and then a pause, so attempts never overlap and a slow one pushes the next back. An
 * attempt returns no outcome, so the pause is the same after a failure as after a success.
 */
#include "main/ice_refresh.h"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "gateway/outgoing_http.h"
#include "codec/json/record.h"

namespace kovra::daemon {

namespace asio = boost::asio;

boost::asio::awaitable<void> refresh_ice_servers_once(const std::string& url, const IceServerList& list,
                                                      const IceRefreshSettings& settings) {
  gateway::OutgoingRequest get;
  get.url = url;
  get.timeout = settings.timeout;
  get.body_limit = settings.body_limit;
  gateway::OutgoingResult result = co_await gateway::send_outgoing_request(std::move(get));
  if (auto* failure = std::get_if<gateway::OutgoingFailure>(&result)) {
    const bool quiet =
        failure->stage == gateway::OutgoingFailure::Stage::kBody && !failure->timed_out && !failure->too_large;
    if (!quiet) log::warn("kovra_daemon", "failed to refresh ICE servers from provider", {{"e", failure->text}});
    co_return;
  }
  auto servers = json::read_json_bytes<std::vector<std::string>>(std::get<gateway::OutgoingReply>(result).body);
  if (!servers.ok()) co_return;
  std::vector<std::string> fresh = std::move(servers).value();
  // The count has to be read before the swap, after which fresh holds the old list.
  log::info("kovra_daemon", "refreshed ICE servers from provider", {{"count", fresh.size()}});
  auto guard = co_await list->lock();
  // The guard is destroyed before fresh, so the old strings are freed after the lock is released.
  guard->swap(fresh);
}

boost::asio::awaitable<void> refresh_ice_servers_loop(std::string url, IceServerList list,
                                                      IceRefreshSettings settings) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    co_await refresh_ice_servers_once(url, list, settings);
    pause.expires_after(settings.period);
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    // as_tuple hands over a cancelled wait as an error code instead of an exception, and that ends
    // the loop.
    if (ec) co_return;
  }
}

}  // namespace kovra::daemon
