#pragma once

#include <map>
#include <optional>
#include <string>

#include "tracing/otlp_config.h"

namespace kovra::tracing {

// An environment made of the given variables only, for the readers that take
// an EnvLookup.
inline EnvLookup env_table(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace kovra::tracing
