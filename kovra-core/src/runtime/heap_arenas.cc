#include "runtime/heap_arenas.h"

#include <malloc.h>

#include <cstdlib>

namespace kovra::runtime {

namespace {
// Four left a flood's freed memory resident in far fewer pages than one
// arena per thread, and no slower signature checks or control requests
// that we could measure; two held a little less but served control
// requests a little slower.
constexpr int kHeapArenas = 4;
}  // namespace

void limit_heap_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  mallopt(M_ARENA_MAX, kHeapArenas);
}

}  // namespace kovra::runtime
