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

// Runs one wallet command against the identity file "identity.json" of
// the data directory; on success writes its result lines to standard
// output. Prints nothing when it fails.
//
// A node may be running on the directory meanwhile. Commands that only
// read the identity take no lock: `show` of an existing identity, `export`
// (which writes only its --out file, atomically, and neither the identity
// file nor the lock file) and `verify-backup`. Commands that write it take
// the data directory's lock and fail with its "in use" error while another
// process holds it: `import`, and `show` when there is no identity yet
// (checked again under the lock, since the node may have made one).
Status run_wallet_command(const WalletCommand& command, const std::filesystem::path& data_dir,
                          const node::EnvLookup& env = node::process_env);

}  // namespace kovra::daemon
