#include "node/runtime_config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "core/white_space.h"
#include "node/file_io.h"

namespace kovra::node {
namespace {

constexpr std::string_view kFieldNames[] = {
    "node_role", "max_cpu", "max_gpu", "idle_only", "load_threshold_cutoff",
    "heartbeat_interval_seconds", "ice_servers"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// An integer of the YAML 1.2 core schema: [-+]?[0-9]+, 0o[0-7]+ or
// 0x[0-9a-fA-F]+. Sets negative and the magnitude; false on overflow of
// 64 bits or when the text is no core integer.
bool core_integer(std::string_view s, bool& negative, uint64_t& magnitude, bool& overflow) {
  negative = false;
  overflow = false;
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
    if (!all_of(s, base == 8 ? is_octal_digit : is_hex_digit)) return false;
  } else {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    if (!all_of(s, is_digit)) return false;
  }
  magnitude = 0;
  for (char c : s) {
    unsigned d = is_digit(c) ? static_cast<unsigned>(c - '0')
                             : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
    magnitude = magnitude * base + d;
  }
  return true;
}

// A float of the core schema (integers included), as a double.
bool core_number(std::string_view s, double& out) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    bool negative;
    uint64_t magnitude;
    bool overflow;
    if (!core_integer(s, negative, magnitude, overflow) || overflow) return false;
    out = static_cast<double>(magnitude);
    return true;
  }
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // [0-9]+(\.[0-9]*)? or \.[0-9]+, then ([eE][-+]?[0-9]+)?
  size_t i = 0;
  size_t int_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != body.size()) return false;
  std::string copy(s);
  out = std::strtod(copy.c_str(), nullptr);
  return true;
}

bool is_plain(const YAML::Node& n) { return n.IsScalar() && n.Tag() == "?"; }

bool is_core_null(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!is_plain(n)) return false;
  const std::string& s = n.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::string describe(const YAML::Node& n) {
  if (is_core_null(n)) return "null";
  if (n.IsSequence()) return "a sequence";
  if (n.IsMap()) return "a mapping";
  return "\"" + n.Scalar() + "\"";
}

Error type_error(std::string_view key, const YAML::Node& n, std::string_view expected) {
  return Error(std::string(key) + ": invalid type: " + describe(n) + ", expected " +
               std::string(expected));
}

Status read_float(std::string_view key, const YAML::Node& n, float& out) {
  double d;
  if (!is_plain(n) || !core_number(n.Scalar(), d)) return type_error(key, n, "a number");
  out = static_cast<float>(d);
  return ok_status();
}

Status read_field(size_t index, const YAML::Node& n, NodeRuntimeConfig& c) {
  std::string_view key = kFieldNames[index];
  switch (index) {
    case 0: {
      if (!n.IsScalar() || is_core_null(n)) return type_error(key, n, "a role name");
      const std::string& s = n.Scalar();
      if (s == "gateway") {
        c.node_role = NodeRole::kGateway;
      } else if (s == "kovra") {
        c.node_role = NodeRole::kKovra;
      } else if (s == "scout") {
        c.node_role = NodeRole::kScout;
      } else {
        return Error(std::string(key) + ": unknown variant `" + s +
                     "`, expected one of `gateway`, `kovra`, `scout`");
      }
      return ok_status();
    }
    case 1:
      return read_float(key, n, c.max_cpu);
    case 2:
      return read_float(key, n, c.max_gpu);
    case 3: {
      static constexpr std::string_view kTrue[] = {"true", "True", "TRUE"};
      static constexpr std::string_view kFalse[] = {"false", "False", "FALSE"};
      if (is_plain(n)) {
        for (auto t : kTrue) {
          if (n.Scalar() == t) return c.idle_only = true, ok_status();
        }
        for (auto f : kFalse) {
          if (n.Scalar() == f) return c.idle_only = false, ok_status();
        }
      }
      return type_error(key, n, "a boolean");
    }
    case 4:
      return read_float(key, n, c.load_threshold_cutoff);
    case 5: {
      bool negative;
      uint64_t magnitude;
      bool overflow;
      if (!is_plain(n) || !core_integer(n.Scalar(), negative, magnitude, overflow)) {
        return type_error(key, n, "an unsigned integer");
      }
      if (overflow || (negative && magnitude != 0)) {
        return Error(std::string(key) + ": invalid value: " + n.Scalar() +
                     ", expected an integer from 0 to 18446744073709551615");
      }
      c.heartbeat_interval_seconds = magnitude;
      return ok_status();
    }
    default: {
      if (!n.IsSequence()) return type_error(key, n, "a sequence of texts");
      c.ice_servers.clear();
      for (const YAML::Node& item : n) {
        if (!item.IsScalar() || is_core_null(item)) return type_error(key, item, "a text");
        c.ice_servers.push_back(item.Scalar());
      }
      return ok_status();
    }
  }
}

float clamp_share(float v) {
  if (std::isnan(v)) return v;
  if (v < 0.1f) return 0.1f;
  if (v > 1.0f) return 1.0f;
  return v;
}

}  // namespace

std::string_view node_role_name(NodeRole role) {
  switch (role) {
    case NodeRole::kKovra:
      return "kovra";
    case NodeRole::kScout:
      return "scout";
    case NodeRole::kGateway:
      break;
  }
  return "gateway";
}

Result<NodeRuntimeConfig> NodeRuntimeConfig::from_yaml(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  if (docs.empty()) return Error("the file holds no YAML document");
  if (docs.size() > 1) return Error("the file holds more than one YAML document");
  const YAML::Node& root = docs[0];
  if (!root.IsMap() && !root.IsNull()) return Error("invalid type: expected a mapping at the top level");

  NodeRuntimeConfig config;
  bool seen[std::size(kFieldNames)] = {};
  try {
    if (root.IsMap()) {
      for (const auto& entry : root) {
        if (!entry.first.IsScalar()) continue;
        const std::string& key = entry.first.Scalar();
        for (size_t i = 0; i < std::size(kFieldNames); ++i) {
          if (key != kFieldNames[i]) continue;
          if (seen[i]) return Error("duplicate field `" + key + "`");
          seen[i] = true;
          Status s = read_field(i, entry.second, config);
          if (!s.ok()) return s.error();
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  for (size_t i = 0; i < std::size(kFieldNames); ++i) {
    if (!seen[i]) return Error("missing field `" + std::string(kFieldNames[i]) + "`");
  }
  return config;
}

void apply_env_overrides(NodeRuntimeConfig& c, const EnvLookup& env) {
  if (auto v = env_text(env, "KOVRA_NODE_ROLE")) {
    c.node_role = lowercases_to(*v, "scout")   ? NodeRole::kScout
                  : lowercases_to(*v, "kovra") ? NodeRole::kKovra
                                               : NodeRole::kGateway;
  }
  auto share = [&](const char* name, float& field) {
    float f;
    if (auto v = env_text(env, name); v && parse_env_float(*v, f)) field = clamp_share(f);
  };
  share("KOVRA_MAX_CPU", c.max_cpu);
  share("KOVRA_MAX_GPU", c.max_gpu);
  if (auto v = env_text(env, "KOVRA_IDLE_ONLY")) c.idle_only = *v == "1" || *v == "true" || *v == "TRUE";
  share("KOVRA_LOAD_THRESHOLD_CUTOFF", c.load_threshold_cutoff);
  uint64_t seconds;
  if (auto v = env_text(env, "KOVRA_HEARTBEAT_INTERVAL_SECONDS"); v && parse_env_u64(*v, seconds)) {
    c.heartbeat_interval_seconds = seconds < 2 ? 2 : seconds > 300 ? 300 : seconds;
  }
  if (auto v = env_text(env, "KOVRA_ICE_SERVERS")) c.ice_servers = split_trimmed_list(*v);
}

NodeRuntimeConfig NodeRuntimeConfig::load(const std::filesystem::path& path, const EnvLookup& env,
                                          const std::function<void(std::string_view)>& warn) {
  NodeRuntimeConfig config;
  int os_error = 0;
  Result<std::string> text = read_utf8_file(path, &os_error);
  if (text.ok()) {
    Result<NodeRuntimeConfig> parsed = from_yaml(*text);
    if (parsed.ok()) {
      config = std::move(parsed.value());
    } else if (warn) {
      warn("Ignoring node configuration file " + path.string() + ": " + parsed.error().message() +
           "; using the defaults");
    }
  } else if (os_error != ENOENT && warn) {
    warn("Ignoring node configuration file " + path.string() + ": " + text.error().message() +
         "; using the defaults");
  }
  apply_env_overrides(config, env);
  return config;
}

NodeRuntimeConfig NodeRuntimeConfig::load(const std::filesystem::path& path) {
  return load(path, process_env, [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
}

std::vector<std::string> split_trimmed_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        trim_white_space(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool parse_env_float(std::string_view s, float& out) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  auto lower_equals = [](std::string_view a, std::string_view word) {
    if (a.size() != word.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  bool word = lower_equals(body, "inf") || lower_equals(body, "infinity") || lower_equals(body, "nan");
  if (!word) {
    size_t i = 0;
    size_t digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
      if (exp_digits == 0) return false;
    }
    if (i != body.size()) return false;
  }
  std::string copy(s);
  out = std::strtof(copy.c_str(), nullptr);
  return true;
}

bool parse_env_u64(std::string_view s, uint64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!all_of(s, is_digit)) return false;
  uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

std::filesystem::path node_config_path(const std::filesystem::path& data_dir, const EnvLookup& env) {
  if (auto v = env_text(env, "KOVRA_NODE_CONFIG")) return std::filesystem::path(*v);
  return data_dir / "kovra-node.yaml";
}

}  // namespace kovra::node
