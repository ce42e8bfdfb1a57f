#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "node/env.h"

// The peers a starting node dials first: the operator's, the file's, those
// it knew last time, and two built-in entry points.
namespace kovra::daemon {

// The built-in entry points. No public network of ours exists to name, so
// their hosts are under .invalid and never resolve; they stay in the list
// so a node configured like a production one behaves the same.
inline constexpr std::array<std::string_view, 2> kBuiltinBootstrapAddrs = {
    "/dns4/bootstrap-1.kovra.invalid/tcp/4001/p2p/12D3KooWStAA8FVj7W2E1E68kP2qQG9Yy99Yy99Yy99Yy99Yy99",
    "/dns4/bootstrap-2.kovra.invalid/tcp/4001/p2p/12D3KooWStAA8FVj7W2E1E68kP2qQG9Yy99Yy99Yy99Yy99Yy99",
};

// The entries of a bootstrap file's text: lines (a "\r" before "\n"
// removed), trimmed, without empty lines and lines starting with "#".
std::vector<std::string> parse_bootstrap_file(std::string_view text);

// The whole file as text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

struct BootstrapSources {
  std::vector<std::string> env_default;   // KOVRA_DEFAULT_BOOTSTRAP
  std::vector<std::string> cli_nodes;     // --bootstrap-node, in order
  std::vector<std::string> file_entries;  // --bootstrap-file
  std::vector<std::string> known_peers;   // known_peers.json, then the --bootstrap-node values
};

// The sources in the order above, then the two built-in addresses, without
// repeats (first occurrence kept). Texts are not parsed here.
std::vector<std::string> build_bootstrap_list(const BootstrapSources& sources);

// KOVRA_DEFAULT_BOOTSTRAP split as a comma list; empty when unset.
std::vector<std::string> default_bootstrap_from_env(const node::EnvLookup& env);

}  // namespace kovra::daemon
