#include "network/reputation_saves.h"

#include "runtime/blocking_pool.h"

namespace kovra::network {

std::shared_ptr<runtime::WriteBehind> reputation_saves(runtime::Shared<ReputationStore> store,
                                                       std::shared_ptr<ReputationFile> file, runtime::WritePace pace) {
  // The text is taken when the write starts, not when a change was made,
  // so one write covers every change before it.
  runtime::WriteBehind::SizedSaveFn save = [store = std::move(store),
                                            file = std::move(file)]() -> boost::asio::awaitable<uint64_t> {
    RenderedReputations rendered;
    {
      auto locked = co_await store->lock();
      // Rendered from the map itself, so the lock is held while it is
      // turned into text: off the asynchronous threads, and no longer
      // than that. Named jobs: see BlockingPool::run.
      const ReputationStore& records = *locked;
      auto render = [&file, &records] { return file->render(records); };
      auto text = co_await runtime::blocking_pool().run(std::move(render));
      if (!text.ok()) co_return 0;
      rendered = std::move(text).value();
    }
    // The lock is released before the file is written.
    const uint64_t size = rendered.text.size();
    auto write = [&file, &rendered] { return file->write(std::move(rendered)); };
    auto written = co_await runtime::blocking_pool().run(std::move(write));
    // A failed write (logged) may have got most of the way.
    co_return written.ok() ? written.value() : size;
  };
  return runtime::WriteBehind::create(std::move(save), pace);
}

}  // namespace kovra::network
