#include "main/wallet_command.h"

namespace kovra::daemon {

Result<std::string> wallet_password_from_env(const std::string& name, const node::EnvLookup& env) {
  std::optional<std::string> value = node::env_text(env, name.c_str());
  if (!value) return Error("missing wallet password env var " + name + "; set it before running wallet command");
  if (value->empty()) return Error("wallet password cannot be empty");
  return std::move(*value);
}

Status run_wallet_command(const WalletCommand& /*command*/, const std::filesystem::path& /*identity_path*/,
                          const node::EnvLookup& /*env*/) {
  return Error("the wallet commands are not built yet");
}

}  // namespace kovra::daemon
