#pragma once

#include "core/int128.h"

namespace kovra {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads
// earlier than the epoch. Follows changes of the system clock.
u128 now_ms();

}  // namespace kovra
