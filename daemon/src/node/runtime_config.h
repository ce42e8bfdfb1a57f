#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "node/env.h"

namespace kovra::node {

enum class NodeRole { kGateway = 0, kKovra = 1, kScout = 2 };

// "gateway", "kovra" or "scout": the node's role text.
std::string_view node_role_name(NodeRole role);

// How much of the machine the node offers and how it presents itself.
// Values read from the file are kept exactly as written; only environment
// overrides are clamped.
struct NodeRuntimeConfig {
  NodeRole node_role = NodeRole::kGateway;
  float max_cpu = 0.5f;
  float max_gpu = 0.5f;
  bool idle_only = false;
  float load_threshold_cutoff = 0.85f;
  // May be 0 when the file says so. Code that sleeps on it must use
  // heartbeat_sleep_seconds(), which never gives less than 1 second.
  uint64_t heartbeat_interval_seconds = 10;
  std::vector<std::string> ice_servers;

  bool operator==(const NodeRuntimeConfig&) const = default;

  // The file's values (all seven keys required) or the defaults, then the
  // KOVRA_* environment overrides. Never fails. A file that exists but
  // cannot be read or parsed gives the defaults, and `warn` receives one
  // line (without line feed) naming the file and the reason; a missing
  // file is silent.
  static NodeRuntimeConfig load(const std::filesystem::path& path, const EnvLookup& env,
                                const std::function<void(std::string_view)>& warn);
  // The same with the process environment, warning on standard error.
  static NodeRuntimeConfig load(const std::filesystem::path& path);

  // One YAML document whose top level is a mapping holding all seven keys
  // (unknown keys are ignored, a repeated known key is an error).
  static Result<NodeRuntimeConfig> from_yaml(std::string_view text);

  // The pause between two heartbeats: heartbeat_interval_seconds, but at
  // least 1 second, so a file value of 0 cannot make a busy loop.
  uint64_t heartbeat_sleep_seconds() const {
    return heartbeat_interval_seconds == 0 ? 1 : heartbeat_interval_seconds;
  }
};

// Applies KOVRA_NODE_ROLE, KOVRA_MAX_CPU, KOVRA_MAX_GPU, KOVRA_IDLE_ONLY,
// KOVRA_LOAD_THRESHOLD_CUTOFF, KOVRA_HEARTBEAT_INTERVAL_SECONDS and
// KOVRA_ICE_SERVERS. Unset, non-UTF-8 or unparsable values leave the field.
void apply_env_overrides(NodeRuntimeConfig& config, const EnvLookup& env);

// Cuts at every ",", trims Unicode white space from each piece and drops
// empty pieces.
std::vector<std::string> split_trimmed_list(std::string_view text);

// The float grammar of the environment overrides: optional sign, a decimal
// number with optional fraction and exponent, or inf/infinity/nan in any
// case; nothing else. Rounded to the nearest float.
bool parse_env_float(std::string_view text, float& out);

// Optional "+", then decimal digits that fit in 64 bits.
bool parse_env_u64(std::string_view text, uint64_t& out);

// The path of the node configuration file: KOVRA_NODE_CONFIG when set,
// else kovra-node.yaml in the data directory.
std::filesystem::path node_config_path(const std::filesystem::path& data_dir, const EnvLookup& env);

}  // namespace kovra::node
