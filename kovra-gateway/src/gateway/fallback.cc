/*
 * Posts a prompt as JSON to a configured HTTP or HTTPS endpoint and returns the reply body as
 * text, or an error that says where it failed. call_centralized_fallback() starts exchange() on a
 * strand; that parses the URL, resolves, connects, does the TLS handshake where needed and hands
 * the open stream to send_and_read(). One watchdog timer bounds the whole path rather than each
 * step. Failures travel back as a Failure value, with an empty optional for success and the reply
 * stored through the answer pointer.
 */
#include "gateway/fallback.h"

#include <memory>
#include <optional>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/log.h"
#include "core/utf8.h"
#include "gateway/fallback_url.h"
#include "codec/json/value.h"

namespace kovra::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

constexpr const char* kTarget = "kovra_gateway::gateway::fallback";
// Errors come back as the first tuple element instead of being thrown, so each step can turn its
// own into a Failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What can go wrong, and in which error text it ends up.
enum class Stage { kRequest, kStatus, kBody };

// text is only the detail; call_centralized_fallback() puts the prefix for the stage in front of
// it.
struct Failure {
  Stage stage;
  std::string text;
};

std::string basic_credentials(const FallbackUrl& url) {
  const std::string plain = url.user.value_or("") + ":" + url.password.value_or("");
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL, hence the + 1. For "a:b" the buffer has 5 bytes and n is 4, so the resize
  // drops the NUL.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(static_cast<size_t>(n));
  return "Basic " + encoded;
}

// The socket side of one exchange. A watchdog closes the socket and
// cancels the resolver when the deadline passes, so every pending step
// ends with an error that the exchange reports as the time-out.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& ex, ssl::context& tls)
      : resolver(ex), stream(ex, tls), watchdog(ex) {}
  tcp::resolver resolver;
  beast::ssl_stream<beast::tcp_stream> stream;
  asio::steady_timer watchdog;
  bool timed_out = false;

  beast::tcp_stream& tcp_layer() { return beast::get_lowest_layer(stream); }
};

std::string describe(const Exchange& ex, const beast::error_code& ec, std::string_view what,
                     std::chrono::steady_clock::duration timeout) {
  // Checked before ec, which after the watchdog closed the socket would only tell of an aborted or
  // failed operation, not of the deadline.
  if (ex.timed_out) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    return std::string(what) + ": operation timed out after " + std::to_string(ms) + " ms";
  }
  return std::string(what) + ": " + ec.message();
}

// Sends the request and reads the reply on an open stream (TLS or plain).
template <class Stream>
asio::awaitable<std::optional<Failure>> send_and_read(Stream& stream, Exchange& ex, const FallbackUrl& url,
                                                      std::string body, std::string* answer,
                                                      std::chrono::steady_clock::duration timeout) {
  bhttp::request<bhttp::string_body> req(bhttp::verb::post, url.target, 11);
  req.set(bhttp::field::host, url.host_header);
  req.set(bhttp::field::content_type, "application/json");
  if (url.user) req.set(bhttp::field::authorization, basic_credentials(url));
  req.body() = std::move(body);
  // Sets Content-Length from the body, so it has to follow the assignment of the body.
  req.prepare_payload();
  {
    auto [ec, n] = co_await bhttp::async_write(stream, req, kTuple);
    if (ec) co_return Failure{Stage::kRequest, describe(ex, ec, "error sending request to " + url.display, timeout)};
  }
  // Shared by both reads below: reading the header may already take in the first bytes of the
  // body.
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kFallbackBodyLimit);
  {
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (ec) co_return Failure{Stage::kRequest, describe(ex, ec, "error reading reply from " + url.display, timeout)};
  }
  const unsigned code = parser.get().result_int();
  // The status is judged before the body is read, so an error reply is reported by its code alone.
  // Redirects are not followed: a 301 ends here too.
  if (code < 200 || code > 299) co_return Failure{Stage::kStatus, status_with_reason(code)};
  {
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return Failure{Stage::kBody, describe(ex, ec, "error reading body from " + url.display, timeout)};
  }
  *answer = utf8_lossy(parser.get().body());
  co_return std::nullopt;
}

asio::awaitable<std::optional<Failure>> exchange(const FallbackConfig& config, const FallbackRequest& request,
                                                 std::string* answer, std::chrono::steady_clock::duration timeout) {
  auto url = parse_fallback_url(config.api_url);
  if (!url.ok()) co_return Failure{Stage::kRequest, url.error().message()};

  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths();
  // This checks the certificate chain; that the certificate belongs to the host is checked by the
  // callback set before the handshake.
  tls.set_verify_mode(ssl::verify_peer);

  auto ex = std::make_shared<Exchange>(co_await asio::this_coro::executor, tls);
  ex->watchdog.expires_after(timeout);
  // The handler holds a weak pointer because a cancelled wait still completes, possibly after the
  // coroutine has ended and released the Exchange. ec is set in that case, and the handler does
  // nothing.
  ex->watchdog.async_wait([weak = std::weak_ptr<Exchange>(ex)](const beast::error_code& ec) {
    auto live = weak.lock();
    if (ec || !live) return;
    live->timed_out = true;
    live->resolver.cancel();
    beast::error_code ignored;
    live->tcp_layer().socket().close(ignored);
  });
  // Ends the wait on every co_return below. Declared after ex, it is destroyed while the Exchange
  // still exists.
  struct StopWatchdog {
    Exchange& ex;
    ~StopWatchdog() { ex.watchdog.cancel(); }
  } stop{*ex};

  auto [rec, endpoints] = co_await ex->resolver.async_resolve(url->host, std::to_string(url->port), kTuple);
  if (rec) co_return Failure{Stage::kRequest, describe(*ex, rec, "error resolving host " + url->host, timeout)};
  // The deadline can pass after the step has succeeded but before this coroutine resumes; rec is
  // then clear and only the flag tells. Going on would let the connect open a new socket that the
  // watchdog, already spent, no longer closes.
  if (ex->timed_out) co_return Failure{Stage::kRequest, describe(*ex, rec, "error resolving host " + url->host, timeout)};

  auto [cec, endpoint] = co_await ex->tcp_layer().async_connect(endpoints, kTuple);
  if (cec) co_return Failure{Stage::kRequest, describe(*ex, cec, "error connecting to " + url->display, timeout)};
  if (ex->timed_out) co_return Failure{Stage::kRequest, describe(*ex, cec, "error connecting to " + url->display, timeout)};

  std::string body = fallback_request_body(request);
  if (!url->tls) co_return co_await send_and_read(ex->tcp_layer(), *ex, *url, std::move(body), answer, timeout);

  beast::error_code name_ec;
  asio::ip::make_address(url->host, name_ec);
  // name_ec is set when the host is a name and not an IP literal. Only names are sent as SNI,
  // which does not allow literal addresses.
  if (name_ec && !SSL_set_tlsext_host_name(ex->stream.native_handle(), url->host.c_str())) {
    co_return Failure{Stage::kRequest, "TLS setup failed for " + url->host};
  }
  ex->stream.set_verify_callback(ssl::host_name_verification(url->host));
  auto [hec] = co_await ex->stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) {
    co_return Failure{Stage::kRequest, describe(*ex, hec, "TLS handshake with " + url->display + " failed", timeout)};
  }
  co_return co_await send_and_read(ex->stream, *ex, *url, std::move(body), answer, timeout);
}

}  // namespace

// Gives "404 Not Found" for 404, and "599 <unknown status code>" for a code without a standard
// reason.
std::string status_with_reason(unsigned code) {
  // Beast knows a few codes that no standard names.
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  if (code == 418) reason = "I'm a teapot";
  if (code == 444 || code == 499 || code == 599 || reason == "<unknown-status>") reason = "<unknown status code>";
  return std::to_string(code) + " " + std::string(reason);
}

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

asio::awaitable<Result<std::string>> call_centralized_fallback(const FallbackConfig& config,
                                                               const FallbackRequest& request,
                                                               std::chrono::steady_clock::duration timeout) {
  log::info(kTarget, "triggering centralized fallback",
            {{"request_id", request.request_id}, {"tokens", request.token_count}});
  std::string answer;
  // On a strand of its own, so the watchdog never runs beside a step.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The exchange works on references to config and request and on a pointer to answer. This frame
  // stays suspended until it ends, which keeps answer alive; the caller must keep the other two
  // alive as long.
  std::optional<Failure> failure =
      co_await asio::co_spawn(strand, exchange(config, request, &answer, timeout), asio::use_awaitable);
  if (!failure) {
    log::info(kTarget, "centralized fallback successful", {{"request_id", request.request_id}});
    co_return answer;
  }
  std::string text;
  switch (failure->stage) {
    case Stage::kRequest: text = "fallback API request failed: " + failure->text; break;
    case Stage::kStatus: text = "fallback API returned status " + failure->text; break;
    case Stage::kBody: text = "failed to read fallback API response: " + failure->text; break;
  }
  log::error(kTarget, "", {{"request_id", request.request_id}, {"err", text}});
  co_return Error(text);
}

}  // namespace kovra::gateway
