// Every text and every list a caller can hand a route is bounded. The test walks the
// control router's own route table: each route has a valid sample request
// below, and each text of the sample (every string of its JSON body or
// WebSocket message, every query value, every path parameter, every header
// it sets) is replaced in turn by a huge one. The answer must be a refusal
// that says the text is too long, in the route's own form, unless the
// field declares a bound larger than the probe. A route without a sample
// fails the test, so a new route cannot skip the bound. In the same walk,
// each array and object of a sample's body is grown in turn to more
// elements than any field declares, and must be refused the same way.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "api/control_router_test_support.h"
#include "codec/json/reader.h"
#include "codec/json/value.h"
#include "codec/json/writer.h"

namespace kovra::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using http::Method;

constexpr std::size_t kProbeBytes = 1024 * 1024;

struct Sample {
  Method method;
  std::string_view pattern;
  std::string target;  // the pattern with its parameters filled in, and the query
  std::string body;    // the JSON body, or the WebSocket message
  std::vector<std::pair<std::string, std::string>> headers = {};
  // JSON keys whose texts declare a bound above the probe (the reader
  // enforces it, so whatever the route keeps is within it).
  std::set<std::string> declared_above_probe = {};
  bool websocket = false;
};

const char kEnvelopeHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// A signed request around `payload`; the signature does not verify, which
// the route answers in its own form after the body has been read.
std::string signed_body(const std::string& payload) {
  return R"({"envelope":{"signer_pubkey_hex":")" + std::string(kEnvelopeHex) +
         R"(","nonce":1,"timestamp_ms":1700000000000,"payload":)" + payload + R"(,"payload_hash_hex":")" +
         std::string(kEnvelopeHex) + R"(","signature_hex":")" + std::string(kEnvelopeHex) + kEnvelopeHex +
         R"("}})";
}

const std::string kWork = R"({"request_id":"req-1","prompt_context":"draft this","min_tokens":4})";
const std::string kDraft = R"({"work_id":"w-1","scout_id":"scout-a","draft_text":"5 9","scout_mode":"fast"})";
const std::string kRegistration = R"({"node_pubkey":"ab12","role":"kovra","capacity":100})";
const std::string kReport =
    R"({"node_pubkey":"ab12","role":"kovra","queue_depth":1,"node_latency_ms":2,"uptime_seconds":3})";
const std::string kPacket =
    R"({"request_id":"req","step_id":"s1","source_peer_id":"me","target_peer_id":"them",)"
    R"("target_peer_pool":["p1"],"tensor_name":"h","shape":[1,4],"format":"fp16"})";

std::vector<Sample> samples() {
  const auto get = [](std::string_view pattern, std::string target = "") {
    return Sample{Method::kGet, pattern, target.empty() ? std::string(pattern) : target, ""};
  };
  const auto post = [](std::string_view pattern, std::string body) {
    return Sample{Method::kPost, pattern, std::string(pattern), std::move(body)};
  };
  std::vector<Sample> s = {
      get("/health"),
      get("/v1/system/health"),
      get("/connectivity"),
      get("/v1/system/connectivity"),
      get("/topology"),
      get("/v1/system/topology"),
      get("/wallet/address"),
      get("/node/status"),
      get("/node/ui"),
      post("/node/toggle-participation", R"({"enabled":false})"),
      get("/node/logs"),
      get("/peers"),
      get("/v1/system/peers"),
      get("/ledger/head"),
      get("/ledger/stats"),
      get("/ledger/export", "/ledger/export?from_height=0&limit=5"),
      get("/layers/next", "/layers/next?model_id=m&current_layer=1&limit=2"),
      post("/browser-layer/register",
           R"({"model_id":"m","layer_start":0,"layer_end":1,"profile":{"supports_webgpu":true,)"
           R"("webgpu_vendor":"v","max_buffer_size_mb":64,"max_storage_buffers_per_stage":8,"user_agent":"ua"}})"),
      get("/browser-layer/work", "/browser-layer/work?session_id=s-1"),
      post("/browser-layer/submit",
           R"({"session_id":"s-1","work_id":"w","request_id":"req-9","step_id":"step-2",)"
           R"("source_peer_id":"peer","tensor_name":"out","dtype":1,"shape":[2,3],)"
           R"("nonce_hex":"000102030405060708090a0b","obfuscated_tensor_hex":"abcd"})"),
      get("/credits/:wallet", "/credits/wallet-1"),
      get("/credits/tx/:tx_id", "/credits/tx/tx-1"),
      post("/pipeline/forward", R"({"model_id":"m","current_layer":1,"packet":)" + kPacket + "}"),
      get("/pipeline/pop-forward-result", "/pipeline/pop-forward-result?request_id=req&step_id=s1"),
      post("/broadcast-work", kWork),
      post("/signed/broadcast-work", signed_body(kWork)),
      get("/pop-result", "/pop-result?request_id=req-1"),
      get("/pop-work"),
      get("/v1/scout/work"),
      post("/submit-draft", kDraft),
      post("/v1/scout/draft", kDraft),
      get("/v1/pow/challenge", "/v1/pow/challenge?peer_id=peer-1&hardware_concurrency=4&is_mobile=false"),
      post("/v1/pow/verify", R"({"peer_id":"peer-1","nonce":7,"hash_hex":"00ff"})"),
      post("/signed/submit-draft", signed_body(kDraft)),
      post("/signed/register-node", signed_body(kRegistration)),
      post("/signed/heartbeat", signed_body(kReport)),
      post("/signed/deregister-node", signed_body(kRegistration)),
      post("/signed/metrics-report", signed_body(kReport)),
      get("/alerts"),
      post("/private-mesh/register", R"({"api_key":"k","node_pubkey_hex":"ab12","label":"team"})"),
      post("/private-mesh/deregister", R"({"api_key":"k","node_pubkey_hex":"ab12"})"),
      get("/private-mesh/groups"),
      post("/private-mesh/route", R"({"api_key":"k","connected_peers":["ab12","cd34"]})"),
      post("/admin/api-keys", R"({"key":"client-key"})"),
      post("/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":2})"),
      Sample{Method::kGet, "/ws/generate", "/ws/generate", R"({"request_id":"ws-1","prompt":"hi","max_new_tokens":2})"},
      post("/scout/penalty", R"({"peer_id":"peer-1","accepted":false,"probability_bound":0.5,"latency_ms":3,)"
                             R"("reason":"slow"})"),
      get("/scout/penalty"),
      get("/metrics"),
      get("/metrics/summary"),
      get("/metrics/latency-profile"),
      get("/dashboard"),
  };
  for (Sample& one : s) {
    if (one.pattern == "/admin/api-keys") one.headers = {{"x-kovra-admin", "admin-secret"}};
    if (one.pattern == "/v1/chat/completions") one.headers = {{"x-kovra-inference-mode", "speculative"}};
    if (one.pattern == "/browser-layer/submit") one.declared_above_probe = {"obfuscated_tensor_hex"};
    if (one.pattern == "/ws/generate") one.websocket = true;
  }
  return s;
}

// ------------------------------------------------------------- clients

struct Answer {
  int status = 0;         // 0 for a WebSocket session
  std::string body;       // the reply body, or the node's messages joined by "\n"
  bool dropped = false;   // the node closed the connection without an answer
};

Answer send_http(uint16_t port, Method method, const std::string& target, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(60));
  stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // Written by hand: the client library refuses to carry a huge header.
  std::string req = std::string(method == Method::kGet ? "GET " : "POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (method == Method::kPost) req += "Content-Type: application/json\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  beast::error_code ec;
  asio::write(stream, asio::buffer(req), ec);  // a node that refuses early may reset the rest
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  bhttp::read(stream, buf, parser, ec);
  if (ec && !parser.is_header_done()) return {0, "", true};
  auto res = parser.release();
  return {static_cast<int>(res.result_int()), res.body(), false};
}

Answer send_ws(uint16_t port, const std::string& message) {
  asio::io_context ioc;
  beast::websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(60));
  beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  ws.handshake("127.0.0.1", "/ws/generate");
  ws.text(true);
  beast::error_code ec;
  ws.write(asio::buffer(message), ec);
  Answer out;
  while (!ec) {
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (ec) break;
    if (!out.body.empty()) out.body += '\n';
    out.body += beast::buffers_to_string(buf.data());
  }
  // A message over the socket's own limit is closed on without a word.
  out.dropped = out.body.empty();
  return out;
}

// ------------------------------------------------------------- texts

// Where a text sits in a sample, and how to put another in its place.
struct TextSlot {
  std::string where;  // "body request_id", "query limit", "path wallet", "header x-kovra-admin"
  std::string key;    // the JSON key, query key, parameter or header name
  bool in_head = false;
};

// Replaces the n-th string of `v` (depth first, in key order) by `with`;
// `n` counts down, and `key` receives the member name that held it.
json::JsonValue replace_string(const json::JsonValue& v, int& n, const std::string& with, std::string& key,
                               const std::string& holder) {
  switch (v.kind()) {
    case json::JsonValue::Kind::string:
      if (n-- == 0) {
        key = holder;
        return json::JsonValue(with);
      }
      return v;
    case json::JsonValue::Kind::array: {
      json::JsonValue out = json::JsonValue::array();
      for (const json::JsonValue& e : v.as_array()) out.push_back(replace_string(e, n, with, key, holder));
      return out;
    }
    case json::JsonValue::Kind::object: {
      json::JsonValue out = json::JsonValue::object();
      for (const auto& [k, e] : v.as_object()) out.set(k, replace_string(e, n, with, key, k));
      return out;
    }
    default:
      return v;
  }
}

json::JsonValue parse(const std::string& text) {
  json::JsonReader r(text, false);
  json::JsonValue v;
  EXPECT_TRUE(json::read_json_value(r, v) && r.finish()) << text;
  return v;
}

// Every variant of the sample with one text replaced by `big`.
// With `head_only`, only the path and query texts (a header the routes
// read is compared or hashed, never kept: the head cap bounds it).
std::vector<std::pair<TextSlot, Sample>> variants(const Sample& sample, const std::string& big, bool head_only) {
  std::vector<std::pair<TextSlot, Sample>> out;
  if (!sample.body.empty() && !head_only) {
    const json::JsonValue body = parse(sample.body);
    for (int i = 0;; ++i) {
      int n = i;
      std::string key;
      json::JsonValue changed = replace_string(body, n, big, key, "");
      if (n >= 0) break;  // fewer than i + 1 strings
      Sample v = sample;
      v.body = changed.to_compact();
      out.push_back({{"body " + key, key, false}, std::move(v)});
    }
  }
  // Path parameters: the segments where the pattern has ":name".
  std::string path = sample.target.substr(0, sample.target.find('?'));
  const std::string query = sample.target.size() > path.size() ? sample.target.substr(path.size() + 1) : "";
  const auto segments = [](std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t b = 1; b <= text.size();) {
      std::size_t e = text.find('/', b);
      if (e == std::string_view::npos) e = text.size();
      out.emplace_back(text.substr(b, e - b));
      b = e + 1;
    }
    return out;
  };
  const std::vector<std::string> pattern_segments = segments(sample.pattern), path_segments = segments(path);
  for (std::size_t i = 0; i < pattern_segments.size() && i < path_segments.size(); ++i) {
    if (pattern_segments[i].empty() || pattern_segments[i][0] != ':') continue;
    Sample v = sample;
    v.target.clear();
    for (std::size_t j = 0; j < path_segments.size(); ++j) v.target += "/" + (j == i ? big : path_segments[j]);
    if (!query.empty()) v.target += "?" + query;
    out.push_back({{"path " + pattern_segments[i], pattern_segments[i].substr(1), true}, std::move(v)});
  }
  // Query values.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t b = 0;
  while (b < query.size()) {
    std::size_t e = query.find('&', b);
    if (e == std::string::npos) e = query.size();
    const std::string piece = query.substr(b, e - b);
    const std::size_t eq = piece.find('=');
    pairs.emplace_back(piece.substr(0, eq), eq == std::string::npos ? "" : piece.substr(eq + 1));
    b = e + 1;
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // A number or a flag is converted, never kept as text: only the head
    // cap applies to it.
    const std::string& value = pairs[i].second;
    const bool text = value.find_first_not_of("0123456789") != std::string::npos && value != "true" &&
                      value != "false";
    if (head_only && !text) continue;
    Sample v = sample;
    v.target = path + "?";
    for (std::size_t j = 0; j < pairs.size(); ++j) {
      if (j != 0) v.target += "&";
      v.target += pairs[j].first + "=" + (j == i ? big : pairs[j].second);
    }
    out.push_back({{"query " + pairs[i].first, pairs[i].first, true}, std::move(v)});
  }
  for (std::size_t i = 0; i < sample.headers.size() && !head_only; ++i) {
    Sample v = sample;
    v.headers[i].second = big;
    out.push_back({{"header " + sample.headers[i].first, sample.headers[i].first, true}, std::move(v)});
  }
  return out;
}

// ------------------------------------------------------------- lists

// More elements than any list field declares (8,192 chat messages or
// draft tokens), in a body well under the 2 MiB cap.
constexpr std::size_t kProbeElements = 20'000;

// Grows the n-th array or object of `v` (depth first, in key order) to
// kProbeElements: an array by copies of its first element (or of 0), an
// object by that many more keys. `n` counts down; `where` names it.
json::JsonValue grow_list(const json::JsonValue& v, int& n, std::string& where, const std::string& holder) {
  switch (v.kind()) {
    case json::JsonValue::Kind::array: {
      const bool mine = n-- == 0;
      json::JsonValue out = json::JsonValue::array();
      for (const json::JsonValue& e : v.as_array()) out.push_back(grow_list(e, n, where, holder));
      if (mine) {
        where = "array " + holder;
        const json::JsonValue first = v.as_array().empty() ? json::JsonValue(std::uint64_t{0}) : v.as_array()[0];
        while (out.as_array().size() < kProbeElements) out.push_back(first);
      }
      return out;
    }
    case json::JsonValue::Kind::object: {
      const bool mine = n-- == 0;
      json::JsonValue out = json::JsonValue::object();
      for (const auto& [k, e] : v.as_object()) out.set(k, grow_list(e, n, where, k));
      if (mine) {
        where = "object " + holder;
        // Keys in rising order, so that each lands next to the last.
        for (std::size_t i = 0; out.as_object().size() < kProbeElements; ++i) {
          std::string key = std::to_string(i);
          out.set("extra_" + std::string(5 - key.size(), '0') + key, json::JsonValue(std::uint64_t{0}));
        }
      }
      return out;
    }
    default:
      return v;
  }
}

// Every variant of the sample with one array or object grown.
std::vector<std::pair<std::string, Sample>> list_variants(const Sample& sample) {
  std::vector<std::pair<std::string, Sample>> out;
  if (sample.body.empty()) return out;
  const json::JsonValue body = parse(sample.body);
  for (int i = 0;; ++i) {
    int n = i;
    std::string where;
    json::JsonValue changed = grow_list(body, n, where, "(top)");
    if (n >= 0) break;
    Sample v = sample;
    v.body = changed.to_compact();
    out.emplace_back(where, std::move(v));
  }
  return out;
}

Answer send(uint16_t port, const Sample& s) {
  if (s.websocket && s.target == "/ws/generate") return send_ws(port, s.body);
  return send_http(port, s.method, s.target, s.body, s.headers);
}

bool says_too_long(const std::string& text) {
  for (std::string_view word : {"invalid length", "too long", "too large", "exceeds", "longer than"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// A refusal of an over-long text in the forms the control API uses: the
// HTTP layer's plain-text refusals (head and body caps, a body, query or
// path that does not read), an action route's {"ok": false, "detail"} or a
// WebSocket error event.
bool is_length_refusal(const Answer& a, bool websocket) {
  if (websocket) {
    if (a.dropped) return true;
    const json::JsonValue v = parse(a.body.substr(0, a.body.find('\n')));
    const json::JsonValue* error = v.find("error");
    return error && error->kind() == json::JsonValue::Kind::string && says_too_long(error->as_string());
  }
  if (a.status == 431 || a.status == 413) return true;
  if (a.status == 400 || a.status == 422) {
    const bool framework = a.body.starts_with("Failed to parse the request body as JSON: ") ||
                           a.body.starts_with("Failed to deserialize the JSON body into the target type: ") ||
                           a.body.starts_with("Failed to deserialize query string: ") ||
                           a.body.starts_with("Invalid URL: ");
    // A name that is not one of a field's names is refused as such: it is
    // matched, never kept.
    return framework && (says_too_long(a.body) || a.body.find("unknown variant") != std::string::npos);
  }
  if (a.status == 200 && a.body.starts_with("{")) {
    const json::JsonValue v = parse(a.body);
    const json::JsonValue* ok = v.find("ok");
    const json::JsonValue* detail = v.find("detail");
    return ok && ok->kind() == json::JsonValue::Kind::boolean && !ok->as_bool() && detail &&
           detail->kind() == json::JsonValue::Kind::string && says_too_long(detail->as_string());
  }
  return false;
}

std::string method_name(Method m) { return m == Method::kGet ? "GET" : "POST"; }

class RouteTextBounds : public testing::ControlRouterTest {
 protected:
  RouteTextBounds() : ControlRouterTest("route_text_bounds_reputation.json") {
    // Work routes then answer a sound request at once, in their own form,
    // rather than waiting on scouts.
    state_.participation_enabled->store(false);
    state_.admin_key = "admin-secret";
  }
};

TEST_F(RouteTextBounds, EveryRouteRefusesAHugeTextInEachPlaceItTakesOne) {
  std::map<std::pair<Method, std::string>, Sample> by_route;
  for (Sample& s : samples()) by_route.emplace(std::make_pair(s.method, std::string(s.pattern)), s);

  const http::Router router = build_control_router(state_);
  const std::string huge(kProbeBytes, 'a');
  // Just past the default: head texts this size fit the head, so the
  // route's own bound must refuse them.
  const std::string past_default(json::kDefaultCallerTextBytes + 1, 'a');
  std::size_t probes = 0;
  for (const http::Route& route : router.routes()) {
    const std::string name = method_name(route.method) + " " + route.pattern;
    auto it = by_route.find({route.method, route.pattern});
    if (it == by_route.end()) {
      ADD_FAILURE() << name << " has no sample request here: give it one, with every text it reads";
      continue;
    }
    const Sample& sample = it->second;
    SCOPED_TRACE(name);
    const Answer base = send(port(), sample);
    EXPECT_FALSE(base.dropped) << "the sample itself was dropped";
    EXPECT_FALSE(is_length_refusal(base, sample.websocket)) << "the sample itself was refused: " << base.body;
    EXPECT_TRUE(base.status == 0 || base.status < 400 || base.status == 401 || base.status == 404)
        << "the sample is not a sound request: " << base.status << " " << base.body.substr(0, 300);

    for (const auto& [big, head_only] : {std::pair{&huge, false}, std::pair{&past_default, true}}) {
      for (const auto& [slot, variant] : variants(sample, *big, head_only)) {
        ++probes;
        const Answer a = send(port(), variant);
        if (sample.declared_above_probe.contains(slot.key)) {
          EXPECT_FALSE(a.dropped) << slot.where;
          continue;
        }
        EXPECT_TRUE(is_length_refusal(a, sample.websocket))
            << slot.where << " (" << big->size() << " bytes) answered " << a.status << " "
            << a.body.substr(0, 300);
      }
    }
  }
  // The table above describes routes the router has not got: it is stale.
  for (const auto& [key, sample] : by_route) {
    bool routed = false;
    for (const http::Route& route : router.routes()) routed |= route.method == key.first && route.pattern == key.second;
    EXPECT_TRUE(routed) << "sample for a route the router does not have: " << key.second;
  }
  EXPECT_GT(probes, router.routes().size());
}

TEST_F(RouteTextBounds, EveryRouteRefusesAHugeListInEachPlaceItTakesOne) {
  const http::Router router = build_control_router(state_);
  std::size_t probes = 0;
  for (const Sample& sample : samples()) {
    SCOPED_TRACE(method_name(sample.method) + " " + std::string(sample.pattern));
    for (const auto& [where, variant] : list_variants(sample)) {
      ++probes;
      const Answer a = send(port(), variant);
      EXPECT_TRUE(is_length_refusal(a, sample.websocket))
          << where << " (" << kProbeElements << " elements) answered " << a.status << " " << a.body.substr(0, 300);
    }
  }
  // Chat messages, private-mesh peers, tensor shapes and peer pools,
  // signed envelopes and every body's top object.
  EXPECT_GT(probes, 40u);
}

}  // namespace
}  // namespace kovra::api
