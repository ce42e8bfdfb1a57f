/*
 * Tests the logger from the text of a single line up to the limits on a flooding call site. The
 * first tests call format_line() and parse_filter() directly and compare exact results. The later
 * ones log through the process-wide sink, filter and rate limit, with LogCapture collecting lines
 * and finished spans and putting the shared state back. Tests of the rate limit wait on the real
 * steady clock, polling flush_suppressed() until the window has ended.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include "core/utf8.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kovra::log {
namespace log_test {

// Pins the whole line: key order, escaped quotes in the message, and numbers and booleans written
// without quotes. The time is given in microseconds, so the last six digits of 1700000000123456
// become the fraction .123456.
TEST(Log, LineShape) {
  Field fields[] = {{"peer_id", "12D3"}, {"count", 3}, {"ok", true}};
  EXPECT_EQ(format_line(Level::kWarn, "kovra_daemon", "dial \"failed\"", fields, 1700000000123456),
            "{\"timestamp\":\"2023-11-14T22:13:20.123456Z\",\"level\":\"WARN\",\"fields\":{\"message\":"
            "\"dial \\\"failed\\\"\",\"peer_id\":\"12D3\",\"count\":3,\"ok\":true},\"target\":\"kovra_daemon\"}");
}

// Caller input is cut at kMaxFieldBytes, never inside a character, with a
// marker naming what was left out; the message, text fields and span
// fields alike. Shorter texts are written whole.
TEST(Log, LongTextsAreCutOnACharacterBoundaryWithTheirCount) {
  // UTF-8 characters of two, three and four bytes, to place the cut at different offsets inside a
  // character.
  const std::string two = "\xc3\xa9", three = "\xe2\x82\xac", four = "\xf0\x9f\x98\x80";
  struct Case {
    std::string text;
    std::size_t kept;  // bytes of text written
  };
  const std::size_t max = kMaxFieldBytes;
  // The limit applies to the text before escaping. In the last case max - 2 letters and the
  // newline make max - 1 bytes, the four-byte character would end at max + 3, and so max - 1 bytes
  // are kept although the newline is written as two.
  const Case cases[] = {
      {std::string(max - 1, 'a'), max - 1},
      {std::string(max, 'a'), max},
      {std::string(max + 1, 'a'), max},
      {std::string(1u << 20, 'a'), max},
      // A character that would end past the cut is left out whole.
      {std::string(max - 1, 'a') + two, max - 1},
      {std::string(max - 2, 'a') + two + "b", max},
      {std::string(max - 2, 'a') + three, max - 2},
      {std::string(max - 1, 'a') + three, max - 1},
      {std::string(max - 3, 'a') + four + "b", max - 3},
      {std::string(max - 4, 'a') + four + "b", max},
      {std::string(max - 2, 'a') + "\n" + four, max - 1},
  };
  for (const Case& c : cases) {
    const std::string& text = c.text;
    std::string expected = text.substr(0, c.kept);
    // Escapes newlines as the line will show them; adding 2 steps over the backslash and the n
    // just put in.
    for (std::size_t at = 0; (at = expected.find('\n', at)) != std::string::npos; at += 2) expected.replace(at, 1, "\\n");
    // The marker counts bytes of the original text, not of its escaped form: max + 1 letters give
    // "... (1 bytes left out)".
    if (c.kept < text.size()) expected += "... (" + std::to_string(text.size() - c.kept) + " bytes left out)";
    expected = "\"" + expected + "\"";

    // The short field after the long one shows that a cut value is closed properly and the rest of
    // the line still follows.
    const Field fields[] = {{"id", text}, {"n", 1}};
    const std::string line = format_line(Level::kInfo, "t", text, fields, 1700000000123456);
    EXPECT_TRUE(is_valid_utf8(line)) << text.size();
    EXPECT_EQ(line, "{\"timestamp\":\"2023-11-14T22:13:20.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":" +
                        expected + ",\"id\":" + expected + ",\"n\":1},\"target\":\"t\"}")
        << text.size() << " " << c.kept;

    // A span that the filter disables is missing from lines, so this one is given the error level,
    // which the info filter lets through.
    Span span(Level::kError, "t", "step", {{"id", text}});
    // The guard must stay alive until the line is formatted, or current() would no longer hold the
    // span.
    auto entered = span.enter();
    const std::string in_span = format_line(Level::kInfo, "t", "m", {}, 0, SpanStack::current());
    const std::string span_json = "{\"name\":\"step\",\"id\":" + expected + "}";
    // With one span entered, "span" and the only element of "spans" are the same object, and they
    // end the line.
    EXPECT_NE(in_span.find(",\"span\":" + span_json + ",\"spans\":[" + span_json + "]}"), std::string::npos) << in_span;
  }
}

TEST(Log, FilterDirectives) {
  struct Case { const char* directives; Level level; const char* target; bool enabled; };
  // A directive covers its target and whatever follows it after "::", so kovra_daemon matches
  // kovra_daemon::telemetry_ws but not kovra_daemonx. Targets without a match fall back to the
  // bare level: in "warn,kovra_daemon=debug" an info event of "other" is dropped by warn.
  const Case cases[] = {
      {"info", Level::kInfo, "kovra_daemon", true},
      {"info", Level::kDebug, "kovra_daemon", false},
      {"warn,kovra_daemon=debug", Level::kDebug, "kovra_daemon", true},
      {"warn,kovra_daemon=debug", Level::kDebug, "kovra_daemon::telemetry_ws", true},
      {"warn,kovra_daemon=debug", Level::kInfo, "kovra_daemonx", false},
      {"warn,kovra_daemon=debug", Level::kInfo, "other", false},
      {"off", Level::kError, "kovra_daemon", false},
      {"kovra_daemon=off,info", Level::kError, "kovra_daemon", false},
      {"WARN", Level::kWarn, "kovra_daemon", true},
      {"debug", Level::kTrace, "kovra_daemon", false},
      {" info , kovra_daemon = debug ", Level::kDebug, "kovra_daemon", true},
      // The longest matching target wins, whatever the order.
      {"kovra_daemon=debug,kovra_daemon::telemetry_ws=warn", Level::kInfo, "kovra_daemon::telemetry_ws", false},
      {"kovra_daemon::telemetry_ws=warn,kovra_daemon=debug", Level::kInfo, "kovra_daemon::telemetry_ws", false},
      {"kovra_daemon::telemetry_ws=warn,kovra_daemon=debug", Level::kDebug, "kovra_daemon::ledger", true},
      // A bare target enables everything for it.
      {"kovra_daemon", Level::kTrace, "kovra_daemon::x", true},
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.directives);
    ASSERT_TRUE(f.has_value()) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.directives << " " << c.target;
  }
  // Refused in turn: nothing at all, separators alone, an unknown level, a missing target, a
  // missing level, a space inside a name and a second equals sign. One bad directive spoils the
  // whole text, as "info,kovra_daemon=" shows.
  for (const char* bad : {"", " , ", "kovra=loud", "=info", "info,kovra_daemon=", "a b", "a=b=c"}) {
    EXPECT_FALSE(parse_filter(bad).has_value()) << bad;
  }
}

TEST(Log, SinkReceivesEnabledEventsOnly) {
  std::vector<std::string> lines;
  set_sink([&](std::string_view l) { lines.emplace_back(l); });
  set_filter(*parse_filter("info"));
  info("t", "kept");
  debug("t", "dropped");
  // The sink refers to the local vector, so it is removed before the assertion below can leave the
  // test early.
  set_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"kept\""), std::string::npos);
}

// Captures lines and finished spans; restores the process-wide state after.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets every level through, so a test sees all it logs unless it sets a narrower filter
    // itself.
    set_filter(*parse_filter("trace"));
    set_sink([this](std::string_view l) { lines.emplace_back(l); });
    set_span_sink([this](SpanRecord r) { spans.push_back(std::move(r)); });
  }
  // Runs even when an ASSERT ended the test early. Both sinks hold a pointer to this fixture and
  // must be gone before it is destroyed.
  void TearDown() override {
    set_sink({});
    set_span_sink({});
    set_filter(*parse_filter("info"));
    set_rate_limit(kDefaultLinesPerSite, kDefaultRateWindow);
  }
  size_t count(std::string_view text) const {
    size_t n = 0;
    // Adds one for each line that contains the text, however often it occurs there.
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  // The part of a line after its target: the span keys and the closing brace.
  static std::string after_target(const std::string& line) {
    auto pos = line.find("\"target\":\"t\"");
    // 12 is the length of the searched text, "target":"t" with its quotes. A line with another
    // target comes back whole, so that a failed comparison shows it.
    return pos == std::string::npos ? line : line.substr(pos + 12);
  }
  std::vector<std::string> lines;
  std::vector<SpanRecord> spans;
};

TEST_F(LogCapture, EventsCarryCurrentAndEnteredSpans) {
  // Creating a span does not enter it: both exist when "before" is logged, yet that line carries
  // neither.
  Span outer(Level::kInfo, "kovra_daemon", "process_work_request", {{"id", "r\"1"}});
  Span inner(Level::kDebug, "kovra_daemon::x", "step", {{"n", 2}, {"ok", true}});
  info("t", "before");
  {
    auto g1 = outer.enter();
    info("t", "outer only");
    {
      auto g2 = inner.enter();
      info("t", "both");
    }
    info("t", "outer again");
  }
  info("t", "after");
  ASSERT_EQ(lines.size(), 5u);
  const std::string o = "{\"name\":\"process_work_request\",\"id\":\"r\\\"1\"}";
  const std::string i = "{\"name\":\"step\",\"n\":2,\"ok\":true}";
  EXPECT_EQ(after_target(lines[0]), "}");
  EXPECT_EQ(after_target(lines[1]), ",\"span\":" + o + ",\"spans\":[" + o + "]}");
  // "span" is the innermost entered span, while "spans" lists them from the outermost in.
  EXPECT_EQ(after_target(lines[2]), ",\"span\":" + i + ",\"spans\":[" + o + "," + i + "]}");
  EXPECT_EQ(after_target(lines[3]), ",\"span\":" + o + ",\"spans\":[" + o + "]}");
  EXPECT_EQ(after_target(lines[4]), "}");
  EXPECT_NE(lines[2].find("\"fields\":{\"message\":\"both\"}"), std::string::npos) << lines[2];
}

TEST_F(LogCapture, DisabledSpanIsInvisibleButHarmless) {
  // The longer target holds the quiet module to warn, so its info span is disabled while the outer
  // one stays enabled.
  set_filter(*parse_filter("info,kovra_daemon::quiet=warn"));
  Span outer(Level::kInfo, "kovra_daemon", "outer");
  Span quiet(Level::kInfo, "kovra_daemon::quiet", "hidden");
  EXPECT_TRUE(outer.enabled());
  EXPECT_FALSE(quiet.enabled());
  {
    auto g1 = outer.enter();
    auto g2 = quiet.enter();
    info("t", "inside");
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(after_target(lines[0]), ",\"span\":{\"name\":\"outer\"},\"spans\":[{\"name\":\"outer\"}]}");
  // The guards are gone by now, so assigning an empty Span drops the last handle and finishes the
  // span. Only the enabled one leaves a record.
  outer = Span();
  quiet = Span();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "outer");
}

TEST_F(LogCapture, FinishedSpansFormOneTraceAndEndWithTheirLastHandle) {
  // Declared outside the block so that its handles outlive the variables and the guard inside.
  SpanStack kept;
  {
    Span root(Level::kInfo, "kovra_daemon", "root", {{"id", 7}});
    auto g = root.enter();
    Span child(Level::kInfo, "kovra_daemon", "child");
    // child was created while root was entered, which makes root its parent. It is never entered
    // itself, so with() adds it to the copy of the stack.
    kept = SpanStack::current().with(child);  // outlives both variables
  }
  ASSERT_EQ(spans.size(), 0u) << "the kept stack still holds both spans";
  kept = SpanStack();
  ASSERT_EQ(spans.size(), 2u);
  // The order in which the two spans finish is not part of the test, so they are told apart by
  // name.
  const SpanRecord& child = spans[0].name == "child" ? spans[0] : spans[1];
  const SpanRecord& root = spans[0].name == "child" ? spans[1] : spans[0];
  EXPECT_EQ(root.name, "root");
  EXPECT_FALSE(root.parent_span_id.has_value());
  ASSERT_TRUE(child.parent_span_id.has_value());
  EXPECT_EQ(*child.parent_span_id, root.span_id);
  EXPECT_EQ(child.trace_id, root.trace_id);
  EXPECT_NE(child.span_id, root.span_id);
  EXPECT_NE(root.trace_id, (std::array<uint8_t, 16>{}));
  EXPECT_LE(root.start_unix_nanos, root.end_unix_nanos);
  ASSERT_EQ(root.fields.size(), 1u);
  EXPECT_EQ(root.fields[0].key, "id");

  // A second root starts a new trace.
  const auto first_trace = root.trace_id;
  { Span other(Level::kInfo, "kovra_daemon", "other"); }
  // The third record may have moved the vector's storage, so the references root and child must
  // not be used from here on; first_trace is a copy.
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_NE(spans[2].trace_id, first_trace);
}

// A flood from one call site is cut to the limit and reported once per
// interval with the number left out; other sites, logging at an honest
// pace, lose nothing meanwhile; the flooded site logs again afterwards.
TEST_F(LogCapture, RepeatedLinesOfOneSiteAreLimitedAndCounted) {
  set_rate_limit(5, std::chrono::milliseconds(300));
  // The one warn call inside the lambda is a single call site, although its text differs every
  // time.
  auto flood = [](int i) { warn("t", "bad packet from peer " + std::to_string(i), {{"n", i}}); };
  for (int i = 0; i < 20; ++i) {
    flood(i);
    // True for i = 0, 7 and 14, which gives the three honest events expected below, under the
    // limit of 5 for their own site.
    if (i % 7 == 0) info("t", "honest event");
  }
  EXPECT_EQ(count("bad packet from peer"), 5u);
  EXPECT_EQ(count("honest event"), 3u);
  EXPECT_EQ(count("similar log lines suppressed"), 0u) << "the interval is still running";

  // Reported once the interval is over, without any further event.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls instead of sleeping once for the exact interval; the deadline turns a report that never
  // comes into a failure and not a hang.
  while (count("similar log lines suppressed") == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flush_suppressed();
  }
  ASSERT_EQ(count("similar log lines suppressed"), 1u);
  const std::string& report = lines.back();
  EXPECT_NE(report.find("\"level\":\"WARN\""), std::string::npos) << report;
  // 20 events less the 5 written leave 15, and the text quoted is that of the last one left out,
  // number 19.
  EXPECT_NE(report.find("\"event\":\"bad packet from peer 19\",\"suppressed\":15,\"seconds\":0.3"), std::string::npos)
      << report;
  EXPECT_NE(report.find("\"target\":\"t\""), std::string::npos) << report;
  // The first report reset the site's count to zero, so a second flush finds nothing to tell.
  flush_suppressed();
  EXPECT_EQ(count("similar log lines suppressed"), 1u) << "each interval is reported once";

  // The window has ended, so the site starts again with its full allowance.
  flood(100);
  EXPECT_EQ(count("bad packet from peer 100"), 1u);
}

// Lines that each carry much caller input stop at the byte budget well
// before the line count; the report counts them as any suppressed line,
// and a site of short lines beside them loses nothing.
TEST_F(LogCapture, LongLinesOfOneSiteStopAtTheByteBudget) {
  const std::size_t budget = 16 * 1024;
  // With 40 events the limit of 500 lines is out of reach, so only the byte budget can stop the
  // site.
  set_rate_limit(500, std::chrono::seconds(1), budget);
  const std::string big(2 * kMaxFieldBytes, '\x01');  // escapes to six bytes a byte
  std::size_t flood_bytes = 0;
  for (int i = 0; i < 40; ++i) {
    warn("t", "bad id", {{"id", big}, {"n", i}});
    info("t", "honest event");
  }
  std::size_t written = 0;
  for (const auto& l : lines) {
    if (l.find("\"bad id\"") == std::string::npos) continue;
    ++written;
    // Adds one byte a line for the line end.
    flood_bytes += l.size() + 1;
    // A value cut to kMaxFieldBytes grows to six times that when escaped, and the seventh part
    // leaves room for the rest of the line. Uncut, the value alone would take twelve.
    EXPECT_LT(l.size(), 7 * kMaxFieldBytes) << "each value is cut before it is escaped";
  }
  EXPECT_LE(flood_bytes, budget);
  EXPECT_GE(written, 2u);
  EXPECT_LT(written, 40u);
  EXPECT_EQ(count("honest event"), 40u);

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count("similar log lines suppressed") == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flush_suppressed();
  }
  ASSERT_EQ(count("similar log lines suppressed"), 1u);
  EXPECT_NE(lines.back().find("\"event\":\"bad id\",\"suppressed\":" + std::to_string(40 - written) + ","),
            std::string::npos)
      << lines.back();

  // A message of caller input is cut in the report as in its lines.
  set_rate_limit(1, std::chrono::seconds(1), budget);
  // One site with a limit of one line: the first is written and the other two are left out.
  for (int i = 0; i < 3; ++i) warn("t", std::string(2 * kMaxFieldBytes, 'm'));
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The report from the first half is still in lines, so the wait is for the count to leave 1.
  while (count("similar log lines suppressed") == 1 && std::chrono::steady_clock::now() < later) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flush_suppressed();
  }
  ASSERT_EQ(count("similar log lines suppressed"), 2u);
  // The closing quote comes straight after kMaxFieldBytes letters: the report quotes the cut text
  // without the marker that an ordinary line would add.
  EXPECT_NE(lines.back().find("\"event\":\"" + std::string(kMaxFieldBytes, 'm') + "\",\"suppressed\":2,"),
            std::string::npos)
      << lines.back();
}

TEST_F(LogCapture, ZeroLinesTurnsTheLimitOff) {
  // With 0 lines admit() returns true before it looks at any site, so all 2000 events of one site
  // pass.
  set_rate_limit(0, std::chrono::seconds(10));
  for (int i = 0; i < 2000; ++i) debug("t", "each one");
  EXPECT_EQ(count("each one"), 2000u);
}

}  // namespace log_test
}  // namespace kovra::log
