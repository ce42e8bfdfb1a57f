/*
 * Puts the fallback coroutine on the given executor and returns to the caller without waiting for
 * it.
 */
#include "main/events/centralized_fallback.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/generation/centralized_fallback_task.h"

namespace kovra::events {

void start_centralized_fallback(const boost::asio::any_io_executor& executor, const api::AppState& state,
                                std::string request_id) {
  // The handles are taken from the state here, in the caller, before the task is queued. With
  // boost::asio::detached nothing reports its completion back.
  boost::asio::co_spawn(executor,
                        inference::run_centralized_fallback(std::move(request_id),
                                                            inference::FallbackTaskHandles::of(state)),
                        boost::asio::detached);
}

}  // namespace kovra::events
