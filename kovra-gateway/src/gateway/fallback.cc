#include "gateway/fallback.h"

#include "core/log.h"
#include "core/utf8.h"
#include "codec/json/value.h"

namespace kovra::gateway {
namespace {

constexpr const char* kTarget = "kovra_gateway::gateway::fallback";

}  // namespace

std::string fallback_request_body(const FallbackRequest& request) {
  json::JsonValue message = json::json_object({{"content", build_fallback_prompt(request)}, {"role", "user"}});
  json::JsonValue messages = json::JsonValue::array();
  messages.push_back(std::move(message));
  return json::json_object({{"messages", std::move(messages)},
                            {"model", "default"},
                            {"request_id", request.request_id},
                            {"stream", false}})
      .to_compact();
}

boost::asio::awaitable<Result<std::string>> call_centralized_fallback(const FallbackConfig& config,
                                                                      const FallbackRequest& request,
                                                                      std::chrono::steady_clock::duration timeout) {
  log::info(kTarget, "triggering centralized fallback",
            {{"request_id", request.request_id}, {"tokens", request.token_count}});
  OutgoingRequest post;
  post.method = boost::beast::http::verb::post;
  post.url = config.api_url;
  post.content_type = "application/json";
  post.body = fallback_request_body(request);
  post.timeout = timeout;
  post.body_limit = kFallbackBodyLimit;
  post.accept_status = [](unsigned code) { return code >= 200 && code <= 299; };
  OutgoingResult result = co_await send_outgoing_request(std::move(post));
  if (auto* reply = std::get_if<OutgoingReply>(&result)) {
    log::info(kTarget, "centralized fallback successful", {{"request_id", request.request_id}});
    co_return utf8_lossy(reply->body);
  }
  const OutgoingFailure& failure = std::get<OutgoingFailure>(result);
  std::string text;
  switch (failure.stage) {
    case OutgoingFailure::Stage::kRequest: text = "fallback API request failed: " + failure.text; break;
    case OutgoingFailure::Stage::kStatus: text = "fallback API returned status " + failure.text; break;
    case OutgoingFailure::Stage::kBody: text = "failed to read fallback API response: " + failure.text; break;
  }
  log::error(kTarget, "", {{"request_id", request.request_id}, {"err", text}});
  co_return Error(text);
}

}  // namespace kovra::gateway
