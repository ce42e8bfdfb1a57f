/*
 * Picks the data directory from environment values and creates it in a separate call. The overload
 * without arguments reads the process environment, while the other accepts a lookup, so a caller
 * can supply its own values.
 */
#include "main/data_dir.h"

#include "node/file_io.h"

namespace kovra::daemon {

std::filesystem::path data_dir(const node::EnvLookup& env) {
  std::optional<std::string> xdg = env("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') return std::filesystem::path(*xdg) / "kovra";
  std::optional<std::string> home = env("HOME");
  if (home && !home->empty() && (*home)[0] == '/') {
    return std::filesystem::path(*home) / ".local" / "share" / "kovra";
  }
  return std::filesystem::path(".") / "kovra";
}

std::filesystem::path data_dir() { return data_dir(node::process_env); }

Status create_data_dir(const std::filesystem::path& dir) {
  // The lower-level error stays as the cause beneath the message added here, so the operating
  // system's reason is kept.
  Status s = node::create_dir_all(dir, 0700);
  if (!s.ok()) return s.error().context("failed to create data directory " + dir.string());
  return s;
}

}  // namespace kovra::daemon
