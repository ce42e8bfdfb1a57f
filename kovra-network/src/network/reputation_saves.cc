#include "network/reputation_saves.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking_pool.h"

namespace kovra::network {

namespace {
// Records rendered under one hold of the store's lock: 1 to 2 µs each on a
// busy node (a slice of 1,024 held it 2 ms on average and up to 5 ms
// under the hostile soak), so a request that needs a record waits a
// fraction of a millisecond for a save, not the whole map's render.
constexpr size_t kRecordsPerSlice = 128;
}  // namespace

std::shared_ptr<runtime::WriteBehind> reputation_saves(runtime::Shared<ReputationStore> store,
                                                       std::shared_ptr<ReputationFile> file, runtime::WritePace pace,
                                                       boost::asio::any_io_executor home) {
  // The text is taken when the write starts, not when a change was made,
  // so one write covers every change before it.
  runtime::WriteBehind::SizedSaveFn save = [store = std::move(store),
                                            file = std::move(file)]() -> boost::asio::awaitable<uint64_t> {
    std::unique_ptr<ReputationRender> render;
    for (bool done = false; !done;) {
      // Each slice is rendered right here, on the thread that took the
      // lock: a fraction of a millisecond, and the lock is never held while a
      // slice waits for a thread of its own (a blocking pool busy with
      // other work would keep every reader of a record waiting with it).
      {
        auto locked = co_await store->lock();
        if (!render) render = file->render_in_slices(*locked);
        done = render->step(*locked, kRecordsPerSlice);
      }
      // The lock is free: the thread goes back to other work before the
      // next slice, so the render's 60 to 75 ms are never one piece.
      if (!done) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    RenderedReputations rendered = file->finish(std::move(render));
    // The lock is released before the file is written.
    const uint64_t size = rendered.text.size();
    auto write = [&file, &rendered] { return file->write(std::move(rendered)); };
    auto written = co_await runtime::blocking_pool().run(std::move(write));
    // A failed write (logged) may have got most of the way.
    co_return written.ok() ? written.value() : size;
  };
  return runtime::WriteBehind::create(std::move(save), pace, std::move(home));
}

}  // namespace kovra::network
