#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "inference/kovra_engine.h"

namespace kovra::inference {

// File name of the engine library on this platform.
inline constexpr const char* kEngineLibraryName = "libkovra_engine.so";

// The library to load: `bitnet_lib` (the value of BITNET_LIB, when set and
// valid UTF-8) unchanged, even when empty; else "./libkovra_engine.so" when
// something exists there (relative to the working directory); else
// "bitnet/libkovra_engine.so" when something exists there; else none.
std::optional<std::string> engine_library_candidates(const std::optional<std::string>& bitnet_lib);

// The node options that reach kovra_init_ex.
struct EngineOptions {
  uint32_t layer_start = 0;
  uint32_t layer_end = 0;  // 0 means "to the last layer" and is sent as -1
  std::string model_id = "default-model";
};

// The start-up step: picks the library, loads it with the model path and
// logs the outcome (DEBUG when BITNET_LIB/BITNET_MODEL leave nothing to
// load, WARN "Failed to load KovraEngine" with field `err`, INFO "Loaded
// KovraEngine from <path>"). Never fails the node: none means no engine.
std::optional<KovraEngine> load_engine(const std::optional<std::string>& bitnet_lib,
                                       const std::optional<std::string>& bitnet_model,
                                       const EngineOptions& options);

// load_engine with BITNET_LIB and BITNET_MODEL read from the environment;
// a value that is not valid UTF-8 counts as unset.
std::optional<KovraEngine> load_engine_from_environment(const EngineOptions& options);

}  // namespace kovra::inference
