// Logging and trace export of the real kovra-daemon binary: spans reach a
// collector on loopback, unusable exporter settings stop the start, and the
// log filter comes from KOVRA_LOG or --log-level.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "main/testing/node_process.h"
#include "tracing/collector_stub.h"
#include "tracing/logging_setup.h"

namespace kovra::tracing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using daemon::testing::NodePorts;
using daemon::testing::NodeProcess;

// One POST to 127.0.0.1:port, retried while the server is not listening
// yet. Returns the status and body, or none when it never answered.
std::optional<std::pair<int, std::string>> post_json(uint16_t port, const std::string& target,
                                                     const std::string& body) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    boost::system::error_code ec;
    stream.expires_after(std::chrono::seconds(10));
    stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    beast::http::request<beast::http::string_body> req(beast::http::verb::post, target, 11);
    req.set(beast::http::field::host, "127.0.0.1");
    req.set(beast::http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    beast::http::write(stream, req, ec);
    if (ec) return std::nullopt;
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(stream, buffer, res, ec);
    if (ec) return std::nullopt;
    return std::make_pair(static_cast<int>(res.result_int()), res.body());
  }
  return std::nullopt;
}

std::string string_attribute(const google::protobuf::RepeatedPtrField<testing::otlp::KeyValue>& attrs,
                             const std::string& key) {
  for (const auto& kv : attrs) {
    if (kv.key() == key) return kv.value().string_value();
  }
  return "(absent)";
}

class NodeTracing : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-node-trace-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Every node here stays off multicast.
  static std::map<std::string, std::string> env(std::map<std::string, std::string> vars) {
    vars.emplace("KOVRA_MDNS", "off");
    return vars;
  }

  std::filesystem::path root_;
};

TEST_F(NodeTracing, WorkSpansReachTheCollectorAndAreFlushedOnShutdown) {
  testing::CollectorStub collector;
  // The general variable is overridden by the traces one: a collector that
  // is not there would receive nothing.
  NodeProcess node(root_ / "n", env({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1"},
                                     {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", collector.endpoint()},
                                     {"OTEL_EXPORTER_OTLP_TIMEOUT", "5000"}}));
  NodePorts ports = NodePorts::pick();
  node.start(ports.args());
  ASSERT_TRUE(node.wait_for_text("Kovra Daemon  v0.5.0")) << node.out() << node.err();

  // The two request handlers that run in spans: work routing and chat.
  auto work = post_json(ports.control, "/broadcast-work",
                        R"({"request_id":"trace-req-1","prompt_context":"two plus two","min_tokens":1})");
  ASSERT_TRUE(work.has_value()) << node.out();
  EXPECT_EQ(work->first, 200) << work->second;
  auto chat = post_json(ports.control, "/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(chat.has_value()) << node.out();
  EXPECT_EQ(chat->first, 200) << chat->second;

  // Straight after the answers, as a rule inside the processor's batch
  // delay: the spans then go out with the shutdown's flush.
  EXPECT_EQ(node.terminate(), 0) << node.err();
  ASSERT_TRUE(collector.wait_for_spans(2, std::chrono::seconds(5))) << node.out();

  std::map<std::string, testing::otlp::Span> spans;
  for (const auto& request : collector.requests()) {
    for (const auto& rs : request.resource_spans()) {
      EXPECT_EQ(string_attribute(rs.resource().attributes(), "service.name"), "kovra-daemon");
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& span : ss.spans()) spans[span.name()] = span;
      }
    }
  }
  ASSERT_TRUE(spans.count("process_work_request")) << collector.span_count() << " spans";
  ASSERT_TRUE(spans.count("chat_completions_handler")) << collector.span_count() << " spans";
  EXPECT_EQ(string_attribute(spans["process_work_request"].attributes(), "id"), "trace-req-1");
  EXPECT_EQ(string_attribute(spans["chat_completions_handler"].attributes(), "id"), "(absent)");
  for (const auto& [name, span] : spans) {
    EXPECT_EQ(span.trace_id().size(), 16u) << name;
    EXPECT_LE(span.start_time_unix_nano(), span.end_time_unix_nano()) << name;
    EXPECT_EQ(string_attribute(span.attributes(), "level"), "INFO") << name;
  }
}

TEST_F(NodeTracing, UnusableExporterSettingsStopTheStartBeforeAnythingListens) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string reason;  // what follows "Failed to initialize OpenTelemetry: "
  };
  const std::vector<Case> cases = {
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://127.0.0.1:4317"}}, "OTEL_EXPORTER_OTLP_ENDPOINT must be an http"},
      // The traces variable is the one read, so its fault counts even
      // beside a good general one.
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4317"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://127.0.0.1:99999"}},
       "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT has an invalid port"},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"}}, "OTEL_EXPORTER_OTLP_TIMEOUT must be a whole number"},
      {{{"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "brotli"}}, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION must be"},
  };
  int i = 0;
  for (const Case& c : cases) {
    NodeProcess node(root_ / std::to_string(i++), env(c.vars));
    NodePorts ports = NodePorts::pick();
    node.start(ports.args());
    EXPECT_EQ(node.wait_exit(), kLoggingSetupExitStatus) << c.reason << "\n" << node.err();
    const std::string prefix = std::string(kOpenTelemetryFailed) + ": " + c.reason;
    EXPECT_EQ(node.err().rfind(prefix, 0), 0u) << node.err();
    // Nothing was logged, listened on or written before the stop.
    EXPECT_EQ(node.out(), "");
    EXPECT_TRUE(daemon::testing::port_free(ports.tcp));
    EXPECT_FALSE(std::filesystem::exists(node.data_dir() / "identity.json")) << c.reason;
  }
}

TEST_F(NodeTracing, LogFilterIsKovraLogWhenValidElseTheLogLevelOption) {
  struct Case {
    std::optional<std::string> kovra_log;
    std::string log_level;
    std::string shown;   // a level whose lines must appear
    std::optional<std::string> hidden;  // a level whose lines must not
  };
  const std::vector<Case> cases = {
      {std::nullopt, "debug", "DEBUG", std::nullopt},
      {"info", "debug", "INFO", "DEBUG"},
      {"warn,kovra_daemon=loud", "warn", "WARN", "INFO"},  // not valid: the option applies
  };
  int i = 0;
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.kovra_log) vars["KOVRA_LOG"] = *c.kovra_log;
    NodeProcess node(root_ / std::to_string(i++), env(vars));
    NodePorts ports = NodePorts::pick();
    std::vector<std::string> args = ports.args();
    args.insert(args.end(), {"--log-level", c.log_level});
    node.start(args);
    const std::string shown = "\"level\":\"" + c.shown + "\"";
    ASSERT_TRUE(node.wait_for_text(shown)) << c.log_level << "\n" << node.out() << node.err();
    // The swarm's listen addresses come after the start-up tasks' lines.
    ASSERT_TRUE(node.wait_for_text("Kovra Daemon  v0.5.0")) << node.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(node.terminate(), 0);
    if (!c.hidden) continue;
    EXPECT_EQ(node.out().find("\"level\":\"" + *c.hidden + "\""), std::string::npos)
        << "KOVRA_LOG=" << c.kovra_log.value_or("(unset)") << "\n" << node.out();
  }
}

}  // namespace
}  // namespace kovra::tracing
