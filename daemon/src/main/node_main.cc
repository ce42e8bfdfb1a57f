#include "main/node_main.h"

#include <cstdio>

#include "main/data_dir.h"
#include "main/wallet_command.h"

namespace kovra::daemon {

Status node_main(int argc, char** argv) {
  Cli cli = Cli::parse(argc, argv);
  std::filesystem::path dir = data_dir();
  if (Status s = create_data_dir(dir); !s.ok()) return s;
  node::NodeRuntimeConfig config = node::NodeRuntimeConfig::load(node::node_config_path(dir, node::process_env));
  if (cli.command) return run_wallet_command(cli.command->wallet, dir / "identity.json");
  if (auto line = apply_port_override(cli, node::process_env)) std::fprintf(stderr, "%s\n", line->c_str());
  return start_node(NodeStart{std::move(cli), std::move(dir), std::move(config)});
}

Status start_node(NodeStart /*start*/) {
  return Error(
      "the network node is not built yet: this build of kovra-daemon runs only the wallet "
      "subcommand (see --help)");
}

}  // namespace kovra::daemon
