#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"
#include "main/cli.h"
#include "node/env.h"

namespace kovra::daemon {

// The backup password from the environment variable `name`, exactly as
// set. Unset or non-UTF-8: "missing wallet password env var NAME; set it
// before running wallet command"; empty: "wallet password cannot be empty".
Result<std::string> wallet_password_from_env(const std::string& name, const node::EnvLookup& env);

// Runs one wallet command against the identity file; on success writes its
// result lines to standard output. Prints nothing when it fails.
Status run_wallet_command(const WalletCommand& command, const std::filesystem::path& identity_path,
                          const node::EnvLookup& env = node::process_env);

}  // namespace kovra::daemon
