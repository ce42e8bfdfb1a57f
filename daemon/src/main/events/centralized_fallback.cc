#include "main/events/centralized_fallback.h"

#include "core/log.h"

namespace kovra::events {

void start_centralized_fallback(const api::AppState&, std::string request_id) {
  log::warn("kovra_daemon", "centralized fallback task not built yet", {{"request_id", request_id}});
}

}  // namespace kovra::events
