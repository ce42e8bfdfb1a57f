#pragma once

#include <string_view>

namespace kovra::daemon {

// The log target of the node's own messages: every part of the daemon logs
// under the one name operators filter on.
inline constexpr std::string_view kTarget = "kovra_daemon";

}  // namespace kovra::daemon
