#pragma once

#include <filesystem>

#include "metrics/backend.h"
#include "node/env.h"

namespace kovra::node {

// Chooses the metric report store from KOVRA_METRICS_BACKEND ("postgres",
// "none", anything else SQLite; compared after Unicode lowercasing, never
// trimmed), KOVRA_METRICS_POSTGRES_URL and KOVRA_METRICS_SQLITE_PATH. Unset
// or non-UTF-8 values count as unset; nothing is logged or rejected.
// "postgres" without a URL disables storage.
metrics::MetricsBackend metrics_backend_from_env(const std::filesystem::path& data_dir,
                                                 const EnvLookup& env = process_env);

}  // namespace kovra::node
