#pragma once

#include <map>
#include <optional>
#include <string>

#include "node/env.h"

namespace kovra::node {

// An environment table for tests, so they never touch the process's own.
inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace kovra::node
