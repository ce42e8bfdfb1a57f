#pragma once

#include <filesystem>

#include "core/error.h"
#include "main/cli.h"
#include "node/runtime_config.h"

namespace kovra::daemon {

// What the first start-up steps have settled when the node proper starts.
struct NodeStart {
  Cli cli;
  std::filesystem::path data_dir;
  node::NodeRuntimeConfig config;
};

// The node's main: parses the command line (exiting on --help, --version
// and usage errors), creates the data directory, loads the node
// configuration, then either runs the wallet subcommand and returns its
// result, or applies PORT and starts the node with start_node.
Status node_main(int argc, char** argv);

// Starts the network node and runs it. The network node is not part of
// this build yet: this returns an error that says so. The start-up work
// (identity, ledger, swarm, control API, event loop) replaces it.
Status start_node(NodeStart start);

}  // namespace kovra::daemon
