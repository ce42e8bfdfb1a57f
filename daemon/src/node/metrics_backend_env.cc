/*
 * Turns environment variables into the choice of metrics store, with SQLite as the fallback.
 */
#include "node/metrics_backend_env.h"

namespace kovra::node {

metrics::MetricsBackend metrics_backend_from_env(const std::filesystem::path& data_dir, const EnvLookup& env) {
  std::string choice = env_text(env, "KOVRA_METRICS_BACKEND").value_or("sqlite");
  if (lowercases_to(choice, "postgres")) {
    // An empty URL still counts as set and is passed on.
    if (auto url = env_text(env, "KOVRA_METRICS_POSTGRES_URL")) return metrics::MetricsBackend::postgres(*url);
    return metrics::MetricsBackend::disabled();
  }
  if (lowercases_to(choice, "none")) return metrics::MetricsBackend::disabled();
  // Passed on as given: a relative path is not joined to data_dir.
  if (auto path = env_text(env, "KOVRA_METRICS_SQLITE_PATH")) return metrics::MetricsBackend::sqlite(*path);
  return metrics::MetricsBackend::sqlite((data_dir / "metrics.db").string());
}

}  // namespace kovra::node
