#include "main/node_main.h"

#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "main/data_dir.h"
#include "main/data_dir_lock.h"
#include "main/wallet_command.h"
#include "runtime/heap_arenas.h"
#include "runtime/usable_cpus.h"

namespace kovra::daemon {

namespace asio = boost::asio;

asio::awaitable<Status> node_main(int argc, char** argv, NodeRuntime runtime) {
  Cli cli = Cli::parse(argc, argv);
  std::filesystem::path dir = data_dir();
  auto create = [dir] { return create_data_dir(dir); };
  Status created = co_await runtime.blocking.run(std::move(create));
  if (!created.ok()) co_return created;
  // Held until the process ends: this frame lives as long as the node
  // runs. The wallet command locks the directory only for what writes.
  std::optional<Result<DataDirLock>> lock;
  if (!cli.command) {
    lock.emplace(DataDirLock::acquire(dir));
    if (!lock->ok()) co_return lock->error();
  }
  node::NodeRuntimeConfig config = node::NodeRuntimeConfig::load(node::node_config_path(dir, node::process_env));
  if (config.node_role == node::NodeRole::kScout) cli.contribute = true;
  if (cli.command) co_return run_wallet_command(cli.command->wallet, dir);
  if (auto line = apply_port_override(cli, node::process_env)) std::fprintf(stderr, "%s\n", line->c_str());
  // Named: GCC 12 destroys a brace-built temporary inside co_await twice.
  NodeStart start{std::move(cli), std::move(dir), std::move(config)};
  co_return co_await start_node(std::move(start), runtime);
}

int run_node_process(int argc, char** argv) {
  // Before any thread allocates: the arenas are chosen as threads start.
  runtime::limit_heap_arenas();
  std::optional<asio::thread_pool> threads;
  std::optional<runtime::BlockingPool> blocking;
  // Start-up and the event loop share one thread of their own: the swarm
  // they build needs a single-threaded executor, and every other task runs
  // on the pool. On a strand of the pool, each of the swarm's completions
  // would be handed from the thread that saw it to the one that runs the
  // strand, and under floods of small frames those hand-offs cost the node
  // more than the frames did.
  std::optional<asio::io_context> loop;
  std::optional<std::thread> loop_thread;
  try {
    threads.emplace(runtime::pool_threads());
    blocking.emplace(4);
    loop.emplace(1);
    loop_thread.emplace([&loop] {
      auto busy = asio::make_work_guard(*loop);
      loop->run();
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  std::promise<Status> done;
  std::future<Status> outcome = done.get_future();
  asio::co_spawn(loop->get_executor(), node_main(argc, argv, NodeRuntime{threads->get_executor(), *blocking}),
                 [&done](std::exception_ptr ep, Status status) {
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       status = Error(std::string("start-up failed: ") + e.what());
                     }
                   }
                   done.set_value(std::move(status));
                 });
  Status status = outcome.get();
  std::fflush(stdout);
  if (!status.ok()) std::fputs(status.error().report().c_str(), stderr);
  std::fflush(stderr);
  // Whatever start-up built is released with the process; the threads may
  // still hold work of a failed start (listeners, a half-built swarm).
  std::_Exit(status.ok() ? 0 : 1);
}

}  // namespace kovra::daemon
