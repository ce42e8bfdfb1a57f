/*
 * Carries out a wallet command by visiting its variant with a Runner, whose call operators take
 * one argument type apiece. Each operator returns the first error it meets and prints its
 * name=value lines last, once the work on the identity or backup has succeeded. Export, import and
 * verify fetch the password before they touch a file or the lock, so a missing variable ends them
 * early. The data directory lock is taken where the identity may be written.
 */
#include "main/wallet_command.h"

#include <cstdio>
#include <optional>

#include "main/data_dir_lock.h"
#include "node/identity.h"
#include "node/signing_key.h"
#include "node/wallet_backup.h"

namespace kovra::daemon {
namespace {

// Joins both lines into one write and flushes it, so the result has left the stdio buffer when the
// command returns. An empty second line is dropped, not printed as a blank one.
void print_lines(const std::string& first, const std::string& second = {}) {
  std::string out = first + "\n";
  if (!second.empty()) out += second + "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

// Keeps references to the caller's directory and environment lookup, so it must not outlive the
// call that builds it. The identity path is held by value because it is made from a temporary.
struct Runner {
  const std::filesystem::path& data_dir;
  const std::filesystem::path identity_path;
  const node::EnvLookup& env;

  Status operator()(const WalletShowArgs&) const {
    Result<std::optional<node::NodeSigningKey>> existing = node::load_existing_identity(identity_path);
    if (!existing.ok()) return existing.error();
    if (existing->has_value()) {
      print_lines("wallet_address=" + node::wallet_address_from_key(**existing));
      return ok_status();
    }
    // Reached when no identity was found, so one may have to be written. The lock object must stay
    // in scope until the return, or the creation below would run without it.
    Result<DataDirLock> lock = DataDirLock::acquire(data_dir);
    if (!lock.ok()) return lock.error();
    bool created = false;
    Result<node::NodeSigningKey> key = node::load_or_create_identity(identity_path, &created);
    if (!key.ok()) return key.error();
    // Standard error: standard output holds only the command's result lines.
    if (created) std::fprintf(stderr, "created a new node identity at %s\n", identity_path.string().c_str());
    print_lines("wallet_address=" + node::wallet_address_from_key(*key));
    return ok_status();
  }

  Status operator()(const WalletExportArgs& a) const {
    Result<std::string> password = wallet_password_from_env(a.password_env, env);
    if (!password.ok()) return password.error();
    // Replaced, the lock file would lose the lock a running node holds on
    // it, and a second node could start on the directory.
    const std::filesystem::path lock_path = data_dir / DataDirLock::kFileName;
    std::error_code same_ec;
    // Compares the files themselves, not the spelling of the paths, so a relative path or a link
    // to the lock file is caught too. With the error code argument, a path that does not exist
    // yields false instead of an exception, and the export goes on.
    if (std::filesystem::equivalent(a.out, lock_path, same_ec)) {
      return Error("refusing to write the wallet backup over the lock file " + lock_path.string());
    }
    Result<std::string> address = node::export_wallet_backup(identity_path, a.out, *password, a.kdf_memory_kib,
                                                             a.kdf_iterations, a.kdf_parallelism);
    if (!address.ok()) return address.error();
    print_lines("exported_wallet=" + *address, "backup_file=" + a.out.string());
    return ok_status();
  }

  Status operator()(const WalletImportArgs& a) const {
    Result<std::string> password = wallet_password_from_env(a.password_env, env);
    if (!password.ok()) return password.error();
    Result<DataDirLock> lock = DataDirLock::acquire(data_dir);
    if (!lock.ok()) return lock.error();
    Result<std::string> address = node::import_wallet_backup(a.in_path, identity_path, *password, a.force);
    if (!address.ok()) return address.error();
    print_lines("imported_wallet=" + *address, "identity_file=" + identity_path.string());
    return ok_status();
  }

  Status operator()(const WalletVerifyArgs& a) const {
    Result<std::string> password = wallet_password_from_env(a.password_env, env);
    if (!password.ok()) return password.error();
    Result<std::string> address = node::verify_wallet_backup(a.in_path, *password);
    if (!address.ok()) return address.error();
    print_lines("verified_wallet=" + *address, "backup_file=" + a.in_path.string());
    return ok_status();
  }
};

}  // namespace

Result<std::string> wallet_password_from_env(const std::string& name, const node::EnvLookup& env) {
  std::optional<std::string> value = node::env_text(env, name.c_str());
  if (!value) return Error("missing wallet password env var " + name + "; set it before running wallet command");
  if (value->empty()) return Error("wallet password cannot be empty");
  return std::move(*value);
}

Status run_wallet_command(const WalletCommand& command, const std::filesystem::path& data_dir,
                          const node::EnvLookup& env) {
  return std::visit(Runner{data_dir, data_dir / "identity.json", env}, command);
}

}  // namespace kovra::daemon
