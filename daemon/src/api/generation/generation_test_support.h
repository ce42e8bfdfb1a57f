#pragma once

// Test scaffolding for the generation routes: a node state with the
// stand-in engine loaded through the real start-up path, the control
// router on loopback, and small real HTTP, SSE and WebSocket clients.

#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "api/app_state.h"
#include "api/control_router.h"
#include "api/http/test_client.h"
#include "codec/json/value.h"
#include "codec/json/value_reader.h"
#include "core/log.h"
#include "inference/engine_loading.h"
#include "inference/engine_test_support.h"

namespace kovra::inference::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The chat "hi" answers "Hello world"; the chat "guess" answers "A" "X"
// greedily and judges the draft 7 8 9 as: 7 the top token, 8 0.5 below
// the top, 9 2.0 below (rejected), after which the continuation is " D".
// "loop" never stops and emits 120-byte pieces. The bare text "hi"
// (WebSocket prompts carry no template) also answers "Hello world".
inline const char kGenerationModel[] = R"(
token 128000 "<|begin_of_text|>"
token 128001 "<|end_of_text|>"
token 128009 "<|eot_id|>"
token 1 "<|start_header_id|>"
token 2 "<|end_header_id|>"
token 3 "user"
token 4 "assistant"
token 5 "\n\n"
token 6 "hi"
token 7 "A"
token 8 "B"
token 9 "C"
token 10 "Hello"
token 11 " world"
token 20 " D"
token 21 "X"
token 30 "guess"
token 40 "loop"
token 41 "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890"
bos 128000
reply 6 128009 1 4 2 5 => "Hello world"
reply 6 => "Hello world"
after 30 128009 1 4 2 5 => 7:10 10:9.5
after 5 7 => 8:9.5 21:10
after 7 8 => 20:10 9:8
after 8 20 => 128009:10
after 40 128009 1 4 2 5 => 41:10
after 41 => 41:10
)";

struct Node {
  ScratchDir dir;
  api::BuiltAppState built;
  api::AppState& state;

  // with_engine: the stand-in loaded as start-up loads it, with the lines
  // of `more_model` after kGenerationModel's.
  explicit Node(bool with_engine = true, gateway::FallbackConfig fallback = {}, const std::string& more_model = "")
      : built(build(dir, std::move(fallback))), state(built.state) {
    if (with_engine) {
      const std::string model = dir.write("model.txt", std::string(kGenerationModel) + more_model);
      auto engine = load_engine(std::string(KOVRA_TEST_ENGINE), model, {});
      if (!engine) throw std::runtime_error("stand-in engine did not load");
      auto slot = state.engine->try_lock();
      (*slot)->emplace(std::move(*engine));
    }
  }

  runtime::ChannelReceiver<wire::WorkRequest>& work_rx() { return built.receivers.work_rx; }

 private:
  static api::BuiltAppState build(const ScratchDir& dir, gateway::FallbackConfig fallback) {
    api::AppStateInputs inputs;
    inputs.reputation_path = (dir.path() / "node_reputation.json").string();
    inputs.fallback_config = std::move(fallback);
    // Written at once: the tests run io_contexts until their work is done.
    inputs.reputation_save_gap = std::chrono::milliseconds(0);
    return api::build_app_state(std::move(inputs));
  }
};

// Whether the engine is taken by a request, looked at without waiting.
inline bool engine_busy(Node& node) { return !node.state.engine->try_lock().has_value(); }

// Polls `pred` until it holds or `within` has passed; its last answer.
template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

using api::http::testing::RunningServer;

struct HttpAnswer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

inline HttpAnswer post(uint16_t port, const std::string& target, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::address_v4::loopback(), port});
  bhttp::request<bhttp::string_body> req(bhttp::verb::post, target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::content_type, "application/json");
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  req.prepare_payload();
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  beast::error_code ec;
  bhttp::read(s, buf, res, ec);
  return {res.result_int(), std::string(res[bhttp::field::content_type]), res.body()};
}

// The "data" payloads and keep-alive comments (as ":") of an event-stream
// body, in order.
inline std::vector<std::string> sse_events(const std::string& body) {
  std::vector<std::string> events;
  size_t start = 0;
  while (start < body.size()) {
    const size_t end = body.find("\n\n", start);
    if (end == std::string::npos) break;
    const std::string block = body.substr(start, end - start);
    if (block == ":") {
      events.push_back(":");
    } else if (block.rfind("data: ", 0) == 0) {
      events.push_back(block.substr(6));
    } else {
      events.push_back("<malformed>" + block);
    }
    start = end + 2;
  }
  return events;
}

// A WebSocket client on loopback; `messages` are what the node sent until
// it dropped the connection.
struct WsExchange {
  std::vector<std::string> messages;
  bool closed_by_node = false;
};

inline WsExchange ws_generate(uint16_t port, const std::string& first_message, bool binary = false,
                              std::optional<std::string> second_message = std::nullopt) {
  asio::io_context ioc;
  beast::websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(60));
  ws.handshake("127.0.0.1", "/ws/generate");
  ws.binary(binary);
  ws.write(asio::buffer(first_message));
  if (second_message) {
    ws.text(true);
    ws.write(asio::buffer(*second_message));
  }
  WsExchange out;
  while (true) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) {
      out.closed_by_node = true;
      break;
    }
    out.messages.push_back(beast::buffers_to_string(buf.data()));
  }
  return out;
}

// Takes every log line and finished span for its lifetime. Spans end on
// whichever thread let go of them last (the server's), so reads lock.
class LogCapture {
 public:
  LogCapture() {
    // Each capture counts lines from zero: the per-site limit is process-wide.
    log::set_rate_limit(log::kDefaultLinesPerSite, log::kDefaultRateWindow);
    log::set_sink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
    log::set_span_sink([this](log::SpanRecord span) {
      std::lock_guard lk(mu_);
      spans_.push_back(std::move(span));
    });
  }
  ~LogCapture() {
    log::set_sink({});
    log::set_span_sink({});
    log::set_filter(log::Filter{});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The finished spans named `name`, once there are `count` of them (or
  // what there is after `within`).
  std::vector<log::SpanRecord> spans_named(const std::string& name, size_t count,
                                           std::chrono::milliseconds within = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (true) {
      std::vector<log::SpanRecord> found;
      {
        std::lock_guard lk(mu_);
        for (const auto& s : spans_) {
          if (s.name == name) found.push_back(s);
        }
      }
      if (found.size() >= count || std::chrono::steady_clock::now() > until) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The lines holding `text`.
  std::vector<std::string> lines_with(const std::string& text) {
    std::lock_guard lk(mu_);
    std::vector<std::string> found;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) found.push_back(l);
    }
    return found;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<log::SpanRecord> spans_;
};

// The message content of a whole chat answer's body, or a bracketed word
// saying what was missing.
inline std::string whole_content(const std::string& answer) {
  json::JsonReader r(answer, false);
  json::JsonValue v;
  if (!json::read_json_value(r, v)) return "<unreadable>";
  const json::JsonValue* choices = v.find("choices");
  if (!choices || choices->as_array().empty()) return "<no choices>";
  const json::JsonValue* message = choices->as_array()[0].find("message");
  const json::JsonValue* content = message ? message->find("content") : nullptr;
  return content ? content->as_string() : "<no content>";
}

// How long a speculative chat waits for its scouts' draft, while alive.
class ScoutTimeout {
 public:
  explicit ScoutTimeout(const char* ms) { setenv("KOVRA_SCOUT_TIMEOUT_MS", ms, 1); }
  ~ScoutTimeout() { unsetenv("KOVRA_SCOUT_TIMEOUT_MS"); }
  ScoutTimeout(const ScoutTimeout&) = delete;
  ScoutTimeout& operator=(const ScoutTimeout&) = delete;
};

}  // namespace kovra::inference::testing
