#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/version.h"
#include "node/env.h"

// The command line of kovra-daemon: the node's options and the `wallet`
// subcommand. Every option is long-only and has no environment fallback.
namespace kovra::daemon {

inline constexpr std::string_view kVersion = kDaemonVersion;
inline constexpr std::string_view kDefaultPasswordEnv = "KOVRA_WALLET_PASSWORD";

struct WalletShowArgs {
  bool operator==(const WalletShowArgs&) const = default;
};

struct WalletExportArgs {
  std::filesystem::path out;
  std::string password_env{kDefaultPasswordEnv};
  uint32_t kdf_memory_kib = 65536;
  uint32_t kdf_iterations = 3;
  uint32_t kdf_parallelism = 1;
  bool operator==(const WalletExportArgs&) const = default;
};

struct WalletImportArgs {
  std::filesystem::path in_path;
  std::string password_env{kDefaultPasswordEnv};
  bool force = false;
  bool operator==(const WalletImportArgs&) const = default;
};

struct WalletVerifyArgs {
  std::filesystem::path in_path;
  std::string password_env{kDefaultPasswordEnv};
  bool operator==(const WalletVerifyArgs&) const = default;
};

using WalletCommand = std::variant<WalletShowArgs, WalletExportArgs, WalletImportArgs, WalletVerifyArgs>;

// The one subcommand: `wallet <command>`.
struct CliCommand {
  WalletCommand wallet;
  bool operator==(const CliCommand&) const = default;
};

struct Cli {
  std::optional<CliCommand> command;
  uint16_t control_port = 9091;
  uint16_t telemetry_ws_port = 9093;
  uint16_t tcp_port = 4001;
  uint16_t webrtc_port = 9090;
  uint16_t quic_port = 9092;
  std::vector<std::string> bootstrap_node;
  std::optional<std::string> bootstrap_file;
  uint64_t reconnect_seconds = 20;
  std::string log_level = "info";
  bool public_api = false;
  std::optional<std::string> public_host;
  bool relay_mode = false;
  bool contribute = true;      // the flag can only set true
  bool nat_traversal = true;   // likewise
  std::string model_id = "default-model";
  uint32_t layer_start = 0;
  uint32_t layer_end = 0;
  uint64_t race_pool_size = 3;
  uint64_t race_timeout_ms = 3000;
  std::vector<std::string> ice_servers;
  std::optional<std::string> ice_provider_url;

  bool operator==(const Cli&) const = default;

  // Parses the process arguments. On --help/--version it prints to standard
  // output and exits 0; on a usage error it prints the report to standard
  // error and exits 2. Returns only with a complete Cli.
  static Cli parse(int argc, char** argv);
};

// What parsing decided: either a Cli, or text to print and an exit status.
struct CliParse {
  std::optional<Cli> cli;
  int exit_status = 0;
  std::string out;  // for standard output (help, version)
  std::string err;  // for standard error (usage errors)
};

// Parses args, of which args[0] is the program path (its file name is the
// program name in usage lines). Pure: prints nothing, exits nothing.
CliParse parse_cli(std::span<const std::string> args);

// Applies the PORT environment variable to telemetry_ws_port. Unset or
// non-UTF-8: nothing. A value that is no u16 leaves the port and returns
// the line to print on standard error (without line feed).
std::optional<std::string> apply_port_override(Cli& cli, const node::EnvLookup& env);

// Rust-style integer parsing reasons: "cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in
// target type" (and "number too small..." for signed values).
std::optional<std::string> parse_u16_text(std::string_view text, uint16_t& out);

}  // namespace kovra::daemon
