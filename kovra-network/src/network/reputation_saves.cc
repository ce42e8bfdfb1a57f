#include "network/reputation_saves.h"

#include "runtime/blocking_pool.h"

namespace kovra::network {

namespace {
// Records rendered under one hold of the store's lock: about 1 µs each,
// so a request that needs a record waits a millisecond or so for a save,
// not the whole map's render.
constexpr size_t kRecordsPerSlice = 1024;
}  // namespace

std::shared_ptr<runtime::WriteBehind> reputation_saves(runtime::Shared<ReputationStore> store,
                                                       std::shared_ptr<ReputationFile> file, runtime::WritePace pace) {
  // The text is taken when the write starts, not when a change was made,
  // so one write covers every change before it.
  runtime::WriteBehind::SizedSaveFn save = [store = std::move(store),
                                            file = std::move(file)]() -> boost::asio::awaitable<uint64_t> {
    std::unique_ptr<ReputationRender> render;
    for (bool done = false; !done;) {
      // Rendered from the map itself, so the lock is held while each
      // slice is turned into text: off the asynchronous threads, and no
      // longer than that. Named jobs: see BlockingPool::run.
      auto locked = co_await store->lock();
      const ReputationStore& records = *locked;
      auto slice = [&file, &records, &render] {
        if (!render) render = file->render_in_slices(records);
        return render->step(records, kRecordsPerSlice);
      };
      auto finished = co_await runtime::blocking_pool().run(std::move(slice));
      if (!finished.ok()) co_return 0;
      done = finished.value();
    }
    RenderedReputations rendered = file->finish(std::move(render));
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
