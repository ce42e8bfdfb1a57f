/*
 * Bounds the browser session map in time and number: an insert drops expired entries, then evicts
 * by earliest expiry until one slot is free.
 */
#include "api/browser_layer_session.h"

#include <algorithm>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace kovra::api {

void purge_expired_browser_sessions(BrowserSessionMap& sessions, u128 now_ms) {
  std::erase_if(sessions, [&](const auto& kv) { return kv.second.expires_at_ms <= now_ms; });
}

void insert_browser_session(BrowserSessionMap& sessions, BrowserLayerSession session, u128 now_ms) {
  purge_expired_browser_sessions(sessions, now_ms);
  // Erased before the size check, so replacing an id in a full map evicts no other session.
  sessions.erase(session.session_id);
  while (sessions.size() >= kMaxBrowserSessions) {
    auto soonest = std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
      return a.second.expires_at_ms < b.second.expires_at_ms;
    });
    sessions.erase(soonest);
  }
  // Copied first, since the next line moves the session that holds it.
  std::string id = session.session_id;
  sessions.emplace(std::move(id), std::move(session));
}

std::string new_uuid_v4() {
  // boost's random_generator draws from the operating system (getrandom).
  return boost::uuids::to_string(boost::uuids::random_generator()());
}

}  // namespace kovra::api
