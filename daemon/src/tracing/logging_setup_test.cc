#include "tracing/logging_setup.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/span_executor.h"
#include "tracing/collector_stub.h"
#include "core/env_lookup.h"

namespace kovra::tracing {
namespace logging_setup_test {

TEST(LogFilterChoice, KovraLogWinsWhenValidElseTheOption) {
  struct Case {
    std::optional<std::string> kovra_log;
    std::string option;
    log::Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {std::nullopt, "info", log::Level::kInfo, "kovra_daemon", true},
      {std::nullopt, "info", log::Level::kDebug, "kovra_daemon", false},
      {std::nullopt, "debug", log::Level::kDebug, "kovra_daemon", true},
      {"warn", "debug", log::Level::kInfo, "kovra_daemon", false},
      {"warn,kovra_daemon::telemetry_ws=trace", "info", log::Level::kTrace, "kovra_daemon::telemetry_ws", true},
      {"warn,kovra_daemon::telemetry_ws=trace", "info", log::Level::kInfo, "kovra_daemon", false},
      // Not valid: the option applies.
      {"kovra_daemon=loud", "debug", log::Level::kDebug, "kovra_daemon", true},
      {"", "error", log::Level::kWarn, "kovra_daemon", false},
      {"debug\xff", "info", log::Level::kDebug, "kovra_daemon", false},
      // Neither valid: the default, info.
      {"=", "noisy=", log::Level::kInfo, "kovra_daemon", true},
      {"=", "noisy=", log::Level::kDebug, "kovra_daemon", false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.kovra_log) vars["KOVRA_LOG"] = *c.kovra_log;
    log::Filter f = choose_log_filter(c.option, env_table(vars));
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << "KOVRA_LOG=" << c.kovra_log.value_or("(unset)") << " --log-level " << c.option << " " << c.target;
  }
}

std::string attribute(const google::protobuf::RepeatedPtrField<testing::otlp::KeyValue>& attrs, const std::string& key) {
  for (const auto& kv : attrs) {
    if (kv.key() == key) return kv.value().has_string_value() ? kv.value().string_value() : kv.value().DebugString();
  }
  return "(absent)";
}

// Installing is once per process, so one test walks through the whole life:
// a refused configuration, the install, exported spans, a second install.
TEST(LoggingSetup, ExportsFilteredSpansToTheCollectorAndInstallsOnce) {
  testing::CollectorStub collector;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  std::vector<std::string> lines;
  std::mutex lines_mu;
  log::set_sink([&](std::string_view l) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(l);
  });

  LoggingSettings bad;
  bad.env = env_table({{"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "soon"}});
  bad.executor = io.get_executor();
  Status refused = init_logging_and_tracing(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Failed to initialize OpenTelemetry");
  ASSERT_EQ(refused.error().causes().size(), 1u);
  EXPECT_NE(refused.error().causes()[0].find("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT"), std::string::npos);

  LoggingSettings settings;
  settings.log_level = "debug";  // overridden by KOVRA_LOG below
  settings.env = env_table({{"KOVRA_LOG", "info,kovra_daemon::quiet=warn"},
                        {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1"},
                        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", collector.endpoint()},
                        {"OTEL_EXPORTER_OTLP_TIMEOUT", "3000"}});
  settings.executor = io.get_executor();
  Status installed = init_logging_and_tracing(settings);
  ASSERT_TRUE(installed.ok()) << installed.error().report();

  std::promise<void> finished;
  boost::asio::co_spawn(
      io,
      runtime::in_span(log::Span(log::Level::kInfo, "kovra_daemon", "process_work_request", {{"id", "req-1"}}),
                       []() -> boost::asio::awaitable<void> {
                         log::Span quiet(log::Level::kInfo, "kovra_daemon::quiet", "not exported");
                         log::Span step(log::Level::kInfo, "kovra_daemon", "count_tokens", {{"tokens", 12}});
                         auto entered = step.enter();
                         log::info("kovra_daemon", "counted");
                         log::debug("kovra_daemon", "filtered out");
                         co_return;
                       }()),
      [&](std::exception_ptr) { finished.set_value(); });
  ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The coroutine's last span handles go in the same runtime turn as its
  // completion; a later turn sees them ended.
  std::promise<void> drained;
  boost::asio::post(io, [&] { drained.set_value(); });
  drained.get_future().wait();
  shutdown_tracing();

  ASSERT_EQ(collector.span_count(), 2u);
  std::map<std::string, testing::otlp::Span> spans;
  for (const auto& req : collector.requests()) {
    ASSERT_EQ(req.resource_spans_size(), 1);
    const auto& rs = req.resource_spans(0);
    EXPECT_EQ(attribute(rs.resource().attributes(), "service.name"), "kovra-daemon");
    for (const auto& ss : rs.scope_spans()) {
      for (const auto& s : ss.spans()) spans[s.name()] = s;
    }
  }
  ASSERT_TRUE(spans.count("process_work_request"));
  ASSERT_TRUE(spans.count("count_tokens"));
  const auto& outer = spans["process_work_request"];
  const auto& inner = spans["count_tokens"];
  EXPECT_EQ(attribute(outer.attributes(), "id"), "req-1");
  EXPECT_EQ(inner.parent_span_id(), outer.span_id());
  EXPECT_EQ(inner.trace_id(), outer.trace_id());
  EXPECT_EQ(outer.trace_id().size(), 16u);
  EXPECT_EQ(outer.span_id().size(), 8u);
  EXPECT_TRUE(outer.parent_span_id().empty());
  EXPECT_LE(outer.start_time_unix_nano(), inner.start_time_unix_nano());
  EXPECT_LE(inner.end_time_unix_nano(), outer.end_time_unix_nano());

  {
    std::lock_guard lock(lines_mu);
    ASSERT_EQ(lines.size(), 1u);  // the debug event is filtered by KOVRA_LOG
    EXPECT_NE(lines[0].find("\"span\":{\"name\":\"count_tokens\",\"tokens\":12}"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"spans\":[{\"name\":\"process_work_request\",\"id\":\"req-1\"},"), std::string::npos)
        << lines[0];
  }

  Status again = init_logging_and_tracing(settings);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Failed to initialize tracing registry");
  shutdown_tracing();  // a second shutdown is harmless

  log::set_sink({});
  log::set_filter(log::Filter{});
  work.reset();
  runtime.join();
}

}  // namespace logging_setup_test
}  // namespace kovra::tracing
