#pragma once

#include <filesystem>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "main/cli.h"
#include "node/runtime_config.h"
#include "runtime/blocking_pool.h"

namespace kovra::daemon {

// What the node runs on: the multi-threaded executor every task uses and
// the threads for blocking work (file writes, SQLite).
struct NodeRuntime {
  boost::asio::any_io_executor executor;
  runtime::BlockingPool& blocking;
};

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
boost::asio::awaitable<Status> node_main(int argc, char** argv, NodeRuntime runtime);

// Starts the network node: logging, bootstrap list, identity, ledger,
// reputation, metrics store, shared state, engine, swarm, background tasks,
// banner, then the event loop. Returns only with a start-up error.
boost::asio::awaitable<Status> start_node(NodeStart start, NodeRuntime runtime);

// The process entry's half: builds the runtime (exit 101 "Failed building
// the Runtime" when it cannot), runs node_main on it and turns its outcome
// into the exit status (an "Error: ..." report and 1 on failure).
int run_node_process(int argc, char** argv);

}  // namespace kovra::daemon
