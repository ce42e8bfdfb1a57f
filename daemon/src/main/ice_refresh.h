#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.h"

// Keeps the node's ICE-server list fresh from a provider URL: one GET at
// start and then one an hour after each attempt ends. A reply body that
// is a JSON array of strings replaces the whole list, whatever the reply's
// status; anything else leaves the list as it was.
namespace kovra::daemon {

using IceServerList = runtime::Shared<std::vector<std::string>>;

struct IceRefreshSettings {
  // A provider that stalls must not hold the task past its next turn.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  // A list of server URIs is a few kilobytes; a larger body is refused.
  size_t body_limit = 1024 * 1024;
  std::chrono::steady_clock::duration period = std::chrono::seconds(3600);
};

// One attempt. Logs INFO "refreshed ICE servers from provider" (count) on
// success. A request that fails, times out or brings a body over the limit
// logs WARN "failed to refresh ICE servers from provider" (e) and keeps the
// list; a body that cannot be read otherwise, or does not decode, keeps it
// silently. The list's lock is held only for the swap.
boost::asio::awaitable<void> refresh_ice_servers_once(const std::string& url, const IceServerList& list,
                                                      const IceRefreshSettings& settings);

// Attempts forever, settings.period after each attempt ends.
boost::asio::awaitable<void> refresh_ice_servers_loop(std::string url, IceServerList list,
                                                      IceRefreshSettings settings = {});

}  // namespace kovra::daemon
