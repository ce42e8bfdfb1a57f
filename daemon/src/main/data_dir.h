#pragma once

#include <filesystem>

#include "core/error.h"
#include "node/env.h"

namespace kovra::daemon {

// Where the per-user data directory lies: <base>/kovra, where base is the
// per-user local application-data folder ($XDG_DATA_HOME when set and
// absolute, else $HOME/.local/share when HOME is set and absolute), or "."
// when there is none. Only computes the path.
std::filesystem::path data_dir(const node::EnvLookup& env);
std::filesystem::path data_dir();

// Creates the directory (and missing ancestors) with owner-only access;
// an existing directory is left as it is.
Status create_data_dir(const std::filesystem::path& dir);

}  // namespace kovra::daemon
