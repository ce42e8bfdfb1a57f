/*
 * Finds the engine library and a model path, fills the init record and loads the engine. Values
 * flow from the environment, or straight from the caller, through the library choice into
 * load_engine_library. A missing setting and a failed load both end in an empty optional, and the
 * log level tells them apart.
 */
#include "inference/engine_loading.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/log.h"
#include "core/utf8.h"

namespace kovra::inference {
namespace {

constexpr const char* kTarget = "kovra_daemon::inference";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Copies the value at once, since the pointer from getenv may not survive later changes to the
// environment.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> engine_library_candidates(const std::optional<std::string>& bitnet_lib) {
  // A given path is not checked for existence, so a wrong one shows up as a load failure instead
  // of falling back to the candidates below.
  if (bitnet_lib) return *bitnet_lib;
  for (std::string path : {std::string("./") + kEngineLibraryName, std::string("bitnet/") + kEngineLibraryName}) {
    if (exists(path)) return path;
  }
  return std::nullopt;
}

std::optional<KovraEngine> load_engine(const std::optional<std::string>& bitnet_lib,
                                       const std::optional<std::string>& bitnet_model,
                                       const EngineOptions& options) {
  const auto library = engine_library_candidates(bitnet_lib);
  if (!library || !bitnet_model) {
    log::debug(kTarget, "BITNET_LIB or BITNET_MODEL not set, KovraEngine unavailable");
    return std::nullopt;
  }
  // NUL-terminated copies that live only while the library loads.
  const std::string model_path = *bitnet_model;
  const std::string model_id = options.model_id;
  EngineInitParams params;
  params.model_path = model_path.c_str();
  params.layer_start = options.layer_start;
  // For example, 12 is sent as 12, while the default 0 becomes -1.
  params.layer_end = options.layer_end == 0 ? -1 : static_cast<int32_t>(options.layer_end);
  params.model_id = model_id.c_str();
  params.reserved = 0;
  auto engine = load_engine_library(*library, params);
  if (!engine) {
    log::warn(kTarget, "Failed to load KovraEngine", {{"err", engine.error().message()}});
    return std::nullopt;
  }
  log::info(kTarget, "Loaded KovraEngine from " + *library);
  return std::move(*engine);
}

std::optional<KovraEngine> load_engine_from_environment(const EngineOptions& options) {
  return load_engine(env_text("BITNET_LIB"), env_text("BITNET_MODEL"), options);
}

}  // namespace kovra::inference
