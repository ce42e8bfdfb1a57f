/*
 * Runs metrics_backend_from_env over a table of made-up environments, so the real process
 * environment plays no part. Each row pairs the variables with the whole backend expected,
 * including its path or URL.
 */
#include "node/metrics_backend_env.h"

#include <gtest/gtest.h>

#include <map>

#include "core/env_lookup.h"

namespace kovra::node {
namespace metrics_backend_env_test {

using metrics::MetricsBackend;

TEST(MetricsBackendFromEnv, Table) {
  const std::filesystem::path dir = "/data/kovra";
  struct Case {
    std::map<std::string, std::string> vars;
    MetricsBackend expected;
  };
  // The near misses matter most: a leading space keeps " postgres" from matching, so its URL is
  // ignored and SQLite is used; an empty URL still selects Postgres; and "none" wins over a SQLite
  // path that is also set.
  const Case cases[] = {
      {{}, MetricsBackend::sqlite("/data/kovra/metrics.db")},
      {{{"KOVRA_METRICS_BACKEND", "POSTGRES"}, {"KOVRA_METRICS_POSTGRES_URL", "host=db"}},
       MetricsBackend::postgres("host=db")},
      {{{"KOVRA_METRICS_BACKEND", "Postgres"}, {"KOVRA_METRICS_POSTGRES_URL", ""}}, MetricsBackend::postgres("")},
      {{{"KOVRA_METRICS_BACKEND", "postgres"}}, MetricsBackend::disabled()},
      {{{"KOVRA_METRICS_BACKEND", " postgres"}, {"KOVRA_METRICS_POSTGRES_URL", "x"}},
       MetricsBackend::sqlite("/data/kovra/metrics.db")},
      {{{"KOVRA_METRICS_BACKEND", "NONE"}, {"KOVRA_METRICS_SQLITE_PATH", "/tmp/m.db"}}, MetricsBackend::disabled()},
      {{{"KOVRA_METRICS_BACKEND", "mysql"}}, MetricsBackend::sqlite("/data/kovra/metrics.db")},
      {{{"KOVRA_METRICS_BACKEND", ""}, {"KOVRA_METRICS_SQLITE_PATH", "rel.db"}}, MetricsBackend::sqlite("rel.db")},
      // A value that is not UTF-8 counts as unset.
      {{{"KOVRA_METRICS_BACKEND", "\xff"}}, MetricsBackend::sqlite("/data/kovra/metrics.db")},
  };
  for (const auto& c : cases) {
    // env_table stands in for the default process_env lookup.
    EXPECT_EQ(metrics_backend_from_env(dir, env_table(c.vars)), c.expected);
  }
}

}  // namespace metrics_backend_env_test
}  // namespace kovra::node
