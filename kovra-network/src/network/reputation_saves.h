#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "network/reputation_file.h"
#include "network/reputation_store.h"
#include "runtime/async_mutex.h"
#include "runtime/write_behind.h"

namespace kovra::network {

// The background saves of the node's reputation store to its file,
// paced by `pace`. A save copies no records: it renders the store into one
// buffer of the file's size in slices of 128 records (ReputationRender),
// each on the thread that took the store's lock for it, a few tenths of a
// millisecond, releasing the lock between them, so that
// requests that read a record never wait for the whole map's render (60
// to 75 ms at the cap), nor for a blocking thread to come free; then it
// writes the text on the blocking pool, the lock released, and frees the
// buffer. It reports the bytes it
// wrote, so that a large file earns a longer gap; a failed write is paced
// as if it had written its whole text. The saves run on `home` when given
// (WriteBehind::create).
std::shared_ptr<runtime::WriteBehind> reputation_saves(runtime::Shared<ReputationStore> store,
                                                       std::shared_ptr<ReputationFile> file, runtime::WritePace pace,
                                                       boost::asio::any_io_executor home = {});

}  // namespace kovra::network
