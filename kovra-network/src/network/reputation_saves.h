#pragma once

#include <memory>

#include "network/reputation_file.h"
#include "network/reputation_store.h"
#include "runtime/async_mutex.h"
#include "runtime/write_behind.h"

namespace kovra::network {

// The background saves of the node's reputation store to its file,
// paced by `pace`. A save copies no records: it locks the store, renders
// it into the file's one save buffer on the blocking pool (the lock held
// for that alone, some tens of ms at the cap), releases the lock and then
// writes the text, also on the blocking pool. It reports the bytes it
// wrote, so that a large file earns a longer gap; a failed write is paced
// as if it had written its whole text.
std::shared_ptr<runtime::WriteBehind> reputation_saves(runtime::Shared<ReputationStore> store,
                                                       std::shared_ptr<ReputationFile> file, runtime::WritePace pace);

}  // namespace kovra::network
