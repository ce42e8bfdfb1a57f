#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kovra {

// A lookup of one environment variable. Readers of settings take one
// instead of calling getenv, so tests can hand them a table of their own.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// An environment made of the given variables only.
inline EnvLookup env_table(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace kovra
