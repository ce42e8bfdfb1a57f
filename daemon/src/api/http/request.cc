/*
 * Looks up values in a request and builds the plain responses that handlers and the server send
 * back.
 */
#include "api/http/request.h"

#include "api/http/body_budget.h"

namespace kovra::api::http {

// The view points into params, so it lasts only while that vector is left unchanged; the first
// entry of a name wins.
std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view Request::header(std::string_view name) const { return message[name]; }

Response json_response(std::string body, bhttp::status status) {
  // 11 means HTTP/1.1; the server overwrites it with the request's version before sending.
  Response res(status, 11);
  res.set(bhttp::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

Response text_response(bhttp::status status, std::string body) {
  Response res(status, 11);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

Response empty_response(bhttp::status status) { return Response(status, 11); }

Response replies_full_response() {
  Response refusal = text_response(bhttp::status::service_unavailable, "Too many replies in flight");
  refusal.set(bhttp::field::retry_after, "1");
  return refusal;
}

bool take_reply_bytes(Request& request, std::size_t n) {
  // Without a share there is no budget to ask, so the growth is granted.
  return request.reply_share == nullptr || request.reply_share->grow(n);
}

}  // namespace kovra::api::http
