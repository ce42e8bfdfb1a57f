#include "runtime/heap_arenas.h"

#include <malloc.h>

#include <cstdlib>

namespace kovra::runtime {

namespace {
// Measured on the hostile soaks and the gossip flood: see the README's
// Limits table ("heap arenas").
constexpr int kHeapArenas = 4;
}  // namespace

void limit_heap_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  mallopt(M_ARENA_MAX, kHeapArenas);
}

}  // namespace kovra::runtime
