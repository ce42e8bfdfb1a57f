#pragma once

#include <string>
#include <variant>

#include "metrics/retention.h"

// Which store keeps the signed metric reports. Chosen once at start-up from
// the environment, never changed afterwards, shared read-only.
namespace kovra::metrics {

struct MetricsBackend {
  struct Disabled {
    bool operator==(const Disabled&) const = default;
  };
  struct Postgres {
    std::string url;  // a libpq connection string, key/value or URI form
    bool operator==(const Postgres&) const = default;
  };
  struct Sqlite {
    std::string path;  // plain path or "file:" URI
    bool operator==(const Sqlite&) const = default;
  };

  std::variant<Disabled, Postgres, Sqlite> store;
  MetricsRetention retention;  // the production bounds unless a test sets smaller ones

  static MetricsBackend disabled() { return {Disabled{}}; }
  static MetricsBackend postgres(std::string url) { return {Postgres{std::move(url)}}; }
  static MetricsBackend sqlite(std::string path) { return {Sqlite{std::move(path)}}; }

  bool operator==(const MetricsBackend&) const = default;
};

}  // namespace kovra::metrics
