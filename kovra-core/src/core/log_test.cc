#include "core/log.h"

#include <gtest/gtest.h>

namespace kovra::log {
namespace {

TEST(Log, LineShape) {
  Field fields[] = {{"peer_id", "12D3"}, {"count", 3}, {"ok", true}};
  EXPECT_EQ(format_line(Level::kWarn, "kovra_daemon", "dial \"failed\"", fields, 1700000000123456),
            "{\"timestamp\":\"2023-11-14T22:13:20.123456Z\",\"level\":\"WARN\",\"fields\":{\"message\":"
            "\"dial \\\"failed\\\"\",\"peer_id\":\"12D3\",\"count\":3,\"ok\":true},\"target\":\"kovra_daemon\"}");
}

TEST(Log, FilterDirectives) {
  struct Case { const char* directives; Level level; const char* target; bool enabled; };
  const Case cases[] = {
      {"info", Level::kInfo, "kovra_daemon", true},
      {"info", Level::kDebug, "kovra_daemon", false},
      {"warn,kovra_daemon=debug", Level::kDebug, "kovra_daemon", true},
      {"warn,kovra_daemon=debug", Level::kDebug, "kovra_daemon::telemetry_ws", true},
      {"warn,kovra_daemon=debug", Level::kInfo, "kovra_daemonx", false},
      {"warn,kovra_daemon=debug", Level::kInfo, "other", false},
      {"off", Level::kError, "kovra_daemon", false},
      {"kovra_daemon=off,info", Level::kError, "kovra_daemon", false},
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.directives);
    ASSERT_TRUE(f.has_value()) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.directives << " " << c.target;
  }
  EXPECT_FALSE(parse_filter("").has_value());
  EXPECT_FALSE(parse_filter("kovra=loud").has_value());
}

TEST(Log, SinkReceivesEnabledEventsOnly) {
  std::vector<std::string> lines;
  set_sink([&](std::string_view l) { lines.emplace_back(l); });
  set_filter(*parse_filter("info"));
  info("t", "kept");
  debug("t", "dropped");
  set_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"kept\""), std::string::npos);
}

}  // namespace
}  // namespace kovra::log
