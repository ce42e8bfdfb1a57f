#pragma once

#include <string_view>

namespace kovra {

// The daemon's release, as `--version` prints it and the health route
// reports it.
inline constexpr std::string_view kDaemonVersion = "0.5.0";

}  // namespace kovra
