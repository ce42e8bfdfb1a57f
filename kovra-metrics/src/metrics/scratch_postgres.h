#pragma once

#include <string>

#include "core/error.h"

// A throw-away PostgreSQL server for tests and benchmarks: a fresh cluster
// in a temporary directory, listening on 127.0.0.1 on a free port with its
// unix socket inside that directory, stopped and deleted on destruction.
// When run as root the cluster belongs to the "postgres" user (initdb
// refuses root).
namespace kovra::metrics {

class ScratchPostgres {
 public:
  // The directory of initdb and pg_ctl, or empty when PostgreSQL's server
  // binaries are not installed.
  static std::string find_bin_dir();

  // Creates and starts the cluster; waits at most `start_timeout_seconds`.
  static Result<ScratchPostgres> start(int start_timeout_seconds = 30);

  ScratchPostgres(ScratchPostgres&& other) noexcept;
  ScratchPostgres& operator=(ScratchPostgres&&) = delete;
  ScratchPostgres(const ScratchPostgres&) = delete;
  ~ScratchPostgres();

  // libpq connection string of the superuser's "postgres" database over TCP.
  const std::string& url() const { return url_; }
  int port() const { return port_; }

 private:
  ScratchPostgres() = default;
  void stop();

  std::string bin_dir_;
  std::string dir_;
  std::string url_;
  int port_ = 0;
  bool as_postgres_user_ = false;
  bool running_ = false;
};

}  // namespace kovra::metrics
