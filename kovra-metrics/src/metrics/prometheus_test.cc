/*
 * Checks the scrape text at three levels: exact strings from render_prometheus, the verdict of the
 * external promtool program, and the path from ScrapeInputs to a finished reply. Each test builds
 * its own counters, so none depends on another or on their order. The promtool test needs the
 * program installed and a writable /tmp, and skips itself when the program is missing. Uptime has
 * its own small table of cases, since its rounding and its lower limit are easy to break.
 */
#include "metrics/prometheus.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace kovra::metrics {
namespace prometheus_test {

TEST(RenderPrometheus, ZeroNodeStartsWithFirstBlockAndEndsWithLineFeed) {
  MetricsCounters counters;
  const std::string text = render_prometheus(counters, PrometheusGauges{});
  EXPECT_TRUE(text.starts_with("# HELP kovra_tokens_processed_total Total tokens processed.\n"
                               "# TYPE kovra_tokens_processed_total counter\n"
                               "kovra_tokens_processed_total 0\n"
                               "# HELP kovra_tokens_offloaded_to_scouts_total"));
  EXPECT_TRUE(text.ends_with("# HELP kovra_fallback_invocations_total Centralized fallback invocations.\n"
                             "# TYPE kovra_fallback_invocations_total counter\n"
                             "kovra_fallback_invocations_total 0\n"));
  // Twenty blocks of three lines each; a metric added to the renderer changes this number.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 60);
}

TEST(RenderPrometheus, EveryValueLineInOrder) {
  MetricsCounters c;
  uint64_t n = 1;
  // Each counter gets a different value, 1 to 12 in declaration order, so two swapped fields in
  // the snapshot or the renderer would show up below.
  for (auto* counter : {&c.tokens_processed_total, &c.tokens_offloaded_to_scouts_total,
                        &c.verification_fallback_total, &c.task_failures_total,
                        &c.signature_verification_failures_total, &c.node_identity_auth_failures_total,
                        &c.scout_dropoff_total, &c.pow_challenges_issued_total, &c.pow_challenges_failed_total,
                        &c.private_route_total, &c.prompt_replay_total, &c.fallback_invocations_total}) {
    raise(*counter, n++);
  }
  PrometheusGauges g;
  g.queue_depth = 101;
  g.active_node_count = 102;
  // The largest uint32_t, to show that the narrower gauge widens without changing its value.
  g.node_latency_ms = 4294967295u;
  g.scheduler_decision_latency_ms = 0;
  g.e2e_request_latency_p50_ms = 105;
  g.e2e_request_latency_p95_ms = 106;
  // The largest uint64_t, whose 20 digits are the longest value a block can write.
  g.e2e_request_latency_p99_ms = 18446744073709551615ull;
  g.node_uptime_seconds = 108;
  const std::string text = render_prometheus(c, g);
  std::string values;
  size_t pos = 0;
  while (pos < text.size()) {
    // Each line of the text ends in a line feed, so find() succeeds for as long as pos is inside
    // the text.
    size_t eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol - pos);
    // Drops the HELP and TYPE lines, leaving name and value in output order.
    if (!line.starts_with("#")) values += line + "\n";
    pos = eol + 1;
  }
  EXPECT_EQ(values,
            "kovra_tokens_processed_total 1\n"
            "kovra_tokens_offloaded_to_scouts_total 2\n"
            "kovra_verification_fallback_total 3\n"
            "kovra_task_failures_total 4\n"
            "kovra_signature_verification_failures_total 5\n"
            "kovra_node_identity_auth_failures_total 6\n"
            "kovra_queue_depth 101\n"
            "kovra_active_node_count 102\n"
            "kovra_node_latency_ms 4294967295\n"
            "kovra_scheduler_decision_latency_ms 0\n"
            "kovra_e2e_request_latency_p50_ms 105\n"
            "kovra_e2e_request_latency_p95_ms 106\n"
            "kovra_e2e_request_latency_p99_ms 18446744073709551615\n"
            "kovra_node_uptime_seconds 108\n"
            "kovra_scout_dropoff_total 7\n"
            "kovra_pow_challenges_issued_total 8\n"
            "kovra_pow_challenges_failed_total 9\n"
            "kovra_private_route_total 10\n"
            "kovra_prompt_replay_total 11\n"
            "kovra_fallback_invocations_total 12\n");
  EXPECT_NE(text.find("# HELP kovra_node_latency_ms Current average node latency in ms.\n"
                      "# TYPE kovra_node_latency_ms gauge\n"),
            std::string::npos);
}

// A code of -1 means that promtool gave no exit code; it matches none of the codes the test
// accepts, so a failed start cannot pass as success.
struct PromtoolRun {
  int code = -1;
  std::string output;
};

// Feeds the text to promtool through a temporary file, because popen with "r" gives only the
// command's output and leaves no pipe for its input.
PromtoolRun promtool_check(const std::string& text) {
  PromtoolRun run;
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/kovra-prom-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return run;
  // A short write would make promtool judge a cut text, so the command is run only when every byte
  // went out.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (written) {
    // Standard error is joined to standard output so that run.output catches messages from either
    // stream.
    const std::string cmd = std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      while (size_t n = fread(buf, 1, sizeof buf, p)) run.output.append(buf, n);
      const int status = pclose(p);
      // A shell ended by a signal has no exit code, and the -1 stays.
      if (WIFEXITED(status)) run.code = WEXITSTATUS(status);
    }
  }
  // Runs whether or not the write or the command succeeded, so no temporary file is left behind.
  unlink(path);
  return run;
}

TEST(RenderPrometheus, PromtoolAcceptsTheExposition) {
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  MetricsCounters c;
  raise(c.tokens_processed_total, 42);
  PrometheusGauges g;
  g.node_uptime_seconds = 3;
  const std::string text = render_prometheus(c, g);

  // promtool must see a broken text as broken, or this test proves nothing.
  EXPECT_EQ(promtool_check(text + "kovra_extra 1 2 3\n").code, 1);

  // Exit 3 means the text parsed and only naming lints were reported; the
  // names (units like "_ms", "active_node_count") are the node's published
  // interface and stay.
  const PromtoolRun run = promtool_check(text);
  EXPECT_TRUE(run.code == 0 || run.code == 3) << run.output;
  size_t pos = 0;
  while (pos < run.output.size()) {
    const size_t eol = run.output.find('\n', pos);
    const std::string line = run.output.substr(pos, eol - pos);
    // Exit 3 alone would let any lint through, so each reported line must be one of the two known
    // kinds; a new kind fails here with its text.
    EXPECT_TRUE(line.ends_with("metric names should not contain abbreviated units") ||
                line.ends_with("non-histogram and non-summary metrics should not have \"_count\" suffix"))
        << line;
    pos = eol == std::string::npos ? run.output.size() : eol + 1;
  }
}

struct UptimeCase {
  u128 started, now;
  uint64_t seconds;
};

TEST(UptimeSeconds, WholeSecondsNeverNegative) {
  // The first case has 1999 ms and must round down to 1; the second starts after `now` and must
  // give 0 instead of wrapping.
  for (const auto& c : {UptimeCase{1000, 2999, 1}, UptimeCase{5000, 4000, 0}, UptimeCase{0, 0, 0},
                        UptimeCase{1000, 61000, 60}}) {
    EXPECT_EQ(uptime_seconds(c.started, c.now), c.seconds);
  }
}

}  // namespace prometheus_test
}  // namespace kovra::metrics

namespace kovra::metrics {
namespace prometheus_test {

TEST(MetricsReply, GaugesFromNodeStateAndContentType) {
  MetricsCounters c;
  ScrapeInputs in;
  in.queue_depth = 4;
  in.active_node_count = 2;
  in.node_latency_ms = 17;
  // Filled in field order: p50, p90, p95, p99, samples. All differ, so a gauge fed from the wrong
  // percentile is noticed.
  in.latency = {25, 50, 150, 1000, 9};
  in.started_at_ms = 10'000;
  // One millisecond short of two seconds, so the expected uptime is 1.
  in.now_ms = 11'999;
  const TextReply reply = metrics_reply(c, in);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "text/plain; version=0.0.4");
  // The line feeds at both ends pin the whole line: a value of 40 would not match 4, nor would the
  // name inside a HELP line.
  for (const char* line : {"\nkovra_queue_depth 4\n", "\nkovra_active_node_count 2\n", "\nkovra_node_latency_ms 17\n",
                           "\nkovra_scheduler_decision_latency_ms 0\n", "\nkovra_e2e_request_latency_p50_ms 25\n",
                           "\nkovra_e2e_request_latency_p95_ms 150\n",  // the 0.95 quantile, not p90
                           "\nkovra_e2e_request_latency_p99_ms 1000\n", "\nkovra_node_uptime_seconds 1\n"}) {
    EXPECT_NE(reply.body.find(line), std::string::npos) << line;
  }
  in.started_at_ms = in.now_ms + 1;  // clock set back
  EXPECT_NE(metrics_reply(c, in).body.find("\nkovra_node_uptime_seconds 0\n"), std::string::npos);
}

}  // namespace prometheus_test
}  // namespace kovra::metrics
