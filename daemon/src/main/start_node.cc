/*
 * Brings a node up in one coroutine and then runs it: logging first, then the files of the data
 * directory, the application state, the engine, the swarm and the event loop. Each stage feeds
 * later ones: the identity gives the swarm its key pair, and the loaded ledger, reputations and
 * metrics backend go into the state. A failed identity, ledger, metrics store or swarm ends the
 * start with its error, while failed reads of the bootstrap and known-peer files leave their lists
 * empty. The locals own what the loop works on, so they stay in the coroutine frame until it ends.
 */
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "api/advertised_addrs.h"
#include "api/app_state.h"
#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/log.h"
#include "main/log_target.h"
#include "gateway/fallback_config.h"
#include "inference/engine_loading.h"
#include "ledger/state/ledger_store.h"
#include "main/background_tasks.h"
#include "main/banner.h"
#include "main/bootstrap_list.h"
#include "main/event_loop.h"
#include "main/node_behaviour.h"
#include "main/node_main.h"
#include "main/peer_files.h"
#include "metrics/persistence.h"
#include "network/reputation_file.h"
#include "node/identity.h"
#include "node/metrics_backend_env.h"
#include "node/peer_identity.h"
#include "tracing/logging_setup.h"

namespace kovra::daemon {

namespace asio = boost::asio;

namespace {

// A node that cannot set up its logs and trace export does not run blind:
// it stops here, the way a broken install of the subscriber would.
[[noreturn]] void stop_without_logging(const Error& e) {
  // The causes follow in the order causes() gives them: message "a" with causes "b" and "c" prints
  // "a: b: c".
  std::string line = e.message();
  for (const std::string& cause : e.causes()) line += ": " + cause;
  // std::_Exit runs no destructors or atexit handlers and need not flush stdio buffers, so both
  // streams are flushed by hand.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(tracing::kLoggingSetupExitStatus);
}

}  // namespace

asio::awaitable<Status> start_node(NodeStart start, NodeRuntime runtime) {
  // start is a by-value parameter and so lives in the coroutine frame; these references stay valid
  // across each co_await.
  Cli& cli = start.cli;
  const std::filesystem::path& dir = start.data_dir;
  if (cli.reconnect_seconds == 0) co_return Error("reconnect_seconds must be at least 1");

  // KOVRA_LOG, else --log-level, filters log lines and exported spans
  // alike; the OTEL_EXPORTER_OTLP_* variables say where spans go.
  if (Status logging = tracing::init_logging_and_tracing(
          tracing::LoggingSettings{cli.log_level, node::process_env, runtime.executor});
      !logging.ok()) {
    stop_without_logging(logging.error());
  }

  // Interrupted atomic writes of an earlier run leave their temporary files
  // (a snapshot's can be large); this process holds the directory's lock
  // and has written nothing yet, so every one of them is stale.
  {
    // The lambda holds its own copy of the path. The coroutine waits for the job before going on,
    // so none of its later writes can overlap the sweep.
    auto clean = [dir] { return remove_stale_temp_files(dir, std::filesystem::file_time_type::clock::now()); };
    Result<std::vector<std::filesystem::path>> removed = co_await runtime.blocking.run(std::move(clean));
    // A failed sweep is not fatal: the start goes on and the files stay where they are.
    if (removed.ok()) {
      for (const std::filesystem::path& path : *removed) {
        log::info(kTarget, "removed a stale temporary file", {{"path", path.string()}});
      }
    }
  }

  // Only the known-peers file is read here; both paths go on to the event loop through its config.
  const PeerFilePaths paths{dir / std::string(kKnownPeersFile), dir / std::string(kTopologyFile)};

  std::vector<std::string> file_entries;
  if (cli.bootstrap_file) {
    auto read = [path = std::filesystem::path(*cli.bootstrap_file)] { return read_text_file(path); };
    Result<std::optional<std::string>> text = co_await runtime.blocking.run(std::move(read));
    // A read error and an absent text both leave file_entries empty, and the start goes on with
    // the other sources.
    if (text.ok() && text.value()) file_entries = parse_bootstrap_file(*text.value());
  }
  std::vector<std::string> known;
  {
    auto read = [path = paths.known_peers] { return read_known_peers_file(path); };
    Result<std::vector<std::string>> list = co_await runtime.blocking.run(std::move(read));
    if (list.ok()) known = std::move(list).value();
  }
  // With A in the file and B on the command line, known becomes {A, B}, while B is also passed
  // below as a source of its own.
  known.insert(known.end(), cli.bootstrap_node.begin(), cli.bootstrap_node.end());
  // file_entries and known are moved from here. The resulting list is used twice, for the state's
  // known peers and for the loop's bootstrap.
  std::vector<std::string> bootstrap = build_bootstrap_list(BootstrapSources{
      default_bootstrap_from_env(node::process_env), cli.bootstrap_node, std::move(file_entries), std::move(known)});

  const std::filesystem::path identity_path = dir / "identity.json";
  bool new_identity = false;
  Result<node::NodeSigningKey> identity = node::load_or_create_identity(identity_path, &new_identity);
  if (!identity.ok()) co_return identity.error();
  // A new key is a new node and wallet: the operator should hear of it.
  if (new_identity) log::info(kTarget, "created a new node identity", {{"path", identity_path.string()}});
  // The wallet address, the key pair and the peer id all derive from this one key, so a different
  // identity file changes all three. The reference points into identity, which must not be moved
  // from while key is in use.
  const node::NodeSigningKey& key = identity.value();
  const std::string wallet_address = node::wallet_address_from_key(key);
  p2p::Ed25519Keypair keypair = node::node_keypair_from_identity(key);
  const p2p::PeerId local_peer = p2p::PeerId::from_public_key(keypair.public_key());

  // Shared, because the load job holds one reference and the application state later takes another
  // to the same store.
  auto ledger_store = std::make_shared<ledger::LedgerStore>(dir);
  auto load_ledger = [store = ledger_store] { return store->load(); };
  Result<ledger::LedgerState> ledger = co_await runtime.blocking.run(std::move(load_ledger));
  // Unlike the peer lists, a ledger that fails to load stops the start instead of being replaced
  // by an empty one.
  if (!ledger.ok()) co_return ledger.error();

  const std::filesystem::path reputation_path = dir / "node_reputation.json";
  network::NodeReputationMap reputations = network::load_node_reputations(reputation_path);

  metrics::MetricsBackend backend = node::metrics_backend_from_env(dir);
  Status metrics_ready = co_await metrics::init_metrics_store(backend, runtime.blocking);
  if (!metrics_ready.ok()) co_return metrics_ready.error();

  api::AppStateInputs in;
  in.topology.kovra_peer_id = local_peer.to_base58();
  in.topology.public_api_addr = cli.public_host;
  in.topology.public_api = cli.public_api;
  in.topology.relay_server = cli.relay_mode;
  in.topology.contribute = cli.contribute;
  in.known_peers = bootstrap;
  in.wallet_address = wallet_address;
  in.model_id = cli.model_id;
  in.layer_start = cli.layer_start;
  in.layer_end = cli.layer_end;
  in.race_pool_size = cli.race_pool_size;
  in.race_timeout_ms = cli.race_timeout_ms;
  // Moves the loaded state out; ledger must not be read after this.
  in.ledger = std::move(ledger).value();
  in.ledger_store = ledger_store;
  in.metrics_backend = backend;
  in.heartbeat_timeout_ms = api::heartbeat_timeout_from_env(node::process_env);
  in.reputations = std::move(reputations);
  in.background = runtime.executor;
  in.reputation_path = reputation_path.string();
  in.node_role = std::string(node::node_role_name(start.config.node_role));
  in.resource_policy = wire::ResourcePolicy{start.config.max_cpu, start.config.max_gpu, start.config.idle_only,
                                            start.config.load_threshold_cutoff};
  in.heartbeat_interval_seconds = start.config.heartbeat_interval_seconds;
  if (cli.public_host) in.public_host = api::parse_public_host(*cli.public_host);
  in.tcp_port = cli.tcp_port;
  in.webrtc_port = cli.webrtc_port;
  in.quic_port = cli.quic_port;
  in.api_keys = api::api_keys_from_env(node::process_env);
  in.admin_key = api::admin_key_from_env(node::process_env);
  in.fallback_config = gateway::FallbackConfig::from_env();
  // The command line replaces the configured list and is not merged with it: {A} against {B, C}
  // gives {A}.
  in.ice_servers = cli.ice_servers.empty() ? start.config.ice_servers : cli.ice_servers;
  // state refers into built, so built has to outlive its users here; its receivers are moved into
  // the event loop below.
  api::BuiltAppState built = api::build_app_state(std::move(in));
  api::AppState& state = built.state;

  // Having no engine is no error: the node starts without one and engine_loaded is left alone.
  std::optional<inference::KovraEngine> engine =
      inference::load_engine_from_environment(inference::EngineOptions{cli.layer_start, cli.layer_end, cli.model_id});
  if (engine) {
    auto slot = co_await state.engine->lock();
    *slot = std::move(engine);
    // Set after the slot is filled and while its lock is still held, so a reader who sees true
    // does not come before the first engine.
    state.engine_loaded->store(true);
  }

  // The swarm runs on this coroutine's own executor, the same one that awaits the loop; background
  // work goes to runtime.executor instead.
  auto strand = co_await asio::this_coro::executor;
  SwarmOptions swarm_options{cli.tcp_port, cli.webrtc_port, cli.quic_port, cli.relay_mode, cli.nat_traversal,
                             mdns_enabled(node::env_text(node::process_env, "KOVRA_MDNS"))};
  Result<std::unique_ptr<NodeSwarm>> swarm = build_swarm(strand, keypair, swarm_options);
  if (!swarm.ok()) co_return swarm.error();
  if (!swarm_options.mdns) log::info(kTarget, "mDNS discovery switched off by KOVRA_MDNS");
  NodeSwarm& node = *swarm.value();

  // Capped at 2^40 seconds, since a count above 2^63 - 1 would turn negative in the signed
  // std::chrono::seconds. With the zero check above, the range is 1 to 2^40; 60 passes unchanged.
  EventLoopConfig loop_config{std::chrono::seconds(cli.reconnect_seconds > uint64_t{1} << 40
                                                       ? uint64_t{1} << 40
                                                       : cli.reconnect_seconds),
                              paths, key, runtime.executor};
  EventLoop loop(state.clone(), node, events::NodeTopics{}, std::move(built.receivers), runtime.blocking,
                 std::move(loop_config));
  loop.bootstrap(bootstrap);

  // Each error return lies above this point, so a start that fails with an error leaves none of
  // these tasks running.
  spawn_background_tasks(runtime.executor, state,
                         BackgroundTaskOptions{cli.control_port, cli.telemetry_ws_port, cli.public_api,
                                               cli.ice_provider_url},
                         key);
  print_banner(BannerInputs{local_peer.to_base58(), cli.control_port, cli.telemetry_ws_port, cli.tcp_port,
                            cli.webrtc_port, cli.quic_port, cli.public_api, cli.public_host, cli.relay_mode,
                            cli.contribute});
  // Suspends here for as long as the loop runs, which keeps the swarm and the state in this frame
  // alive.
  co_await loop.run();
  co_return ok_status();
}

}  // namespace kovra::daemon
