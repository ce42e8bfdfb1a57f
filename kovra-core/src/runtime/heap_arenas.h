#pragma once

namespace kovra::runtime {

// Caps the C library's heap arenas for the whole process. By default each
// thread that allocates while others hold the arenas gets one of its own,
// up to eight per core; after a burst of work on every thread each arena
// keeps the pages its few long-lived blocks sit on, so freed memory stays
// resident in every one of them however often the heap is trimmed. Fewer
// arenas are shared by more threads: the long-lived blocks gather in them,
// and the freed space one thread leaves is reused by the next. A
// MALLOC_ARENA_MAX in the environment wins. Call it first thing in main,
// before any thread starts.
void limit_heap_arenas();

}  // namespace kovra::runtime
