/*
 * Checks how a node's runtime configuration is built from YAML text, environment overrides and
 * defaults. The YAML tests call from_yaml directly to see which spellings are accepted and how
 * faults are reported. The RuntimeConfigLoad tests go through load with real files in a temporary
 * directory, a made-up environment and a callback that collects warnings. kFullFile and
 * full_file_config are one fixture in two forms, text and parsed values, and the override cases
 * start from the parsed form.
 */
#include "node/runtime_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/env_lookup.h"

namespace kovra::node {
namespace runtime_config_test {

// Several values lie outside what the environment overrides would allow (max_cpu 7.5, heartbeat
// 0), so a clamp applied to file values would show. The spaced and empty list items check that the
// file's list is neither trimmed nor filtered.
constexpr const char* kFullFile =
    "node_role: scout\n"
    "max_cpu: 7.5\n"
    "max_gpu: 0.25\n"
    "idle_only: true\n"
    "load_threshold_cutoff: 0.05\n"
    "heartbeat_interval_seconds: 0\n"
    "ice_servers:\n"
    "  - stun:a.example:3478\n"
    "  - ' spaced '\n"
    "  - ''\n";

// Must change together with kFullFile, as it is the value that text has to parse to.
NodeRuntimeConfig full_file_config() {
  NodeRuntimeConfig c;
  c.node_role = NodeRole::kScout;
  c.max_cpu = 7.5f;
  c.max_gpu = 0.25f;
  c.idle_only = true;
  c.load_threshold_cutoff = 0.05f;
  c.heartbeat_interval_seconds = 0;
  c.ice_servers = {"stun:a.example:3478", " spaced ", ""};
  return c;
}

TEST(RuntimeConfigYaml, ReadsEveryFieldUnclamped) {
  Result<NodeRuntimeConfig> c = NodeRuntimeConfig::from_yaml(kFullFile);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(*c, full_file_config());
  EXPECT_EQ(c->heartbeat_sleep_seconds(), 1u);
}

TEST(RuntimeConfigYaml, ValueForms) {
  // Replaces one key's whole line in an otherwise valid file, so a failure comes from the value
  // under test: max_cpu with 1 turns `max_cpu: 0.5` into `max_cpu: 1`. The key must occur in the
  // text, since replace throws when find returned npos. The accepted cases also show that the
  // unknown key `extra` is ignored.
  auto with = [](std::string key, std::string value) {
    std::string text =
        "node_role: gateway\nmax_cpu: 0.5\nmax_gpu: 0.5\nidle_only: false\nload_threshold_cutoff: 0.85\n"
        "heartbeat_interval_seconds: 10\nice_servers: []\nextra: {deep: [1, 2]}\n";
    size_t at = text.find(key + ":");
    size_t end = text.find('\n', at);
    text.replace(at, end - at, key + ": " + value);
    return NodeRuntimeConfig::from_yaml(text);
  };
  struct Case {
    std::string key, value;
    bool ok;
  };
  // Quoting makes a YAML scalar a string, which is fine for node_role but refused for numbers and
  // booleans. 18446744073709551615 is the largest uint64_t, so the next number up must fail rather
  // than wrap to 0.
  const Case cases[] = {
      {"max_cpu", "1", true},        {"max_cpu", ".inf", true},      {"max_cpu", "-.INF", true},
      {"max_cpu", ".nan", true},     {"max_cpu", "0x10", true},      {"max_cpu", "1e3", true},
      {"max_cpu", "'0.5'", false},   {"max_cpu", "abc", false},      {"max_cpu", "1_000", false},
      {"idle_only", "True", true},   {"idle_only", "FALSE", true},   {"idle_only", "yes", false},
      {"idle_only", "'true'", false}, {"node_role", "kovra", true},  {"node_role", "Scout", false},
      {"node_role", "\"scout\"", true}, {"heartbeat_interval_seconds", "18446744073709551615", true},
      {"heartbeat_interval_seconds", "18446744073709551616", false},
      {"heartbeat_interval_seconds", "-1", false}, {"heartbeat_interval_seconds", "0o17", true},
      {"heartbeat_interval_seconds", "1.5", false}, {"heartbeat_interval_seconds", "\"5\"", false},
      {"ice_servers", "[a, b]", true}, {"ice_servers", "a", false}, {"ice_servers", "[[a]]", false},
  };
  for (const Case& c : cases) {
    Result<NodeRuntimeConfig> r = with(c.key, c.value);
    EXPECT_EQ(r.ok(), c.ok) << c.key << ": " << c.value << (r.ok() ? "" : " -> " + r.error().message());
  }
  EXPECT_EQ(with("heartbeat_interval_seconds", "0o17")->heartbeat_interval_seconds, 15u);
  EXPECT_TRUE(std::isinf(with("max_cpu", ".inf")->max_cpu));
  // NaN is unequal even to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(with("max_cpu", ".nan")->max_cpu));
  EXPECT_EQ(with("max_cpu", "0.1")->max_cpu, static_cast<float>(0.1));
}

// Messages are compared in full, so rewording one means changing this table. A lone `---` counts
// as a document and gets as far as the first missing field. The duplicate is reported although six
// other fields are missing.
TEST(RuntimeConfigYaml, WholeFileFaults) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "the file holds no YAML document"},
      {"# only a comment\n", "the file holds no YAML document"},
      {"node_role: gateway\n---\nnode_role: gateway\n", "the file holds more than one YAML document"},
      {"- a\n- b\n", "invalid type: expected a mapping at the top level"},
      {"---\n", "missing field `node_role`"},
      {"node_role: gateway\nmax_cpu: 0.5\nmax_gpu: 0.5\nidle_only: false\nload_threshold_cutoff: 0.85\n"
       "heartbeat_interval_seconds: 10\n",
       "missing field `ice_servers`"},
      {"node_role: gateway\nnode_role: scout\n", "duplicate field `node_role`"},
  };
  for (const auto& [text, message] : cases) {
    Result<NodeRuntimeConfig> r = NodeRuntimeConfig::from_yaml(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
  EXPECT_FALSE(NodeRuntimeConfig::from_yaml("node_role: [unclosed\n").ok());
}

TEST(RuntimeConfigYaml, AliasesAreFollowed) {
  Result<NodeRuntimeConfig> r = NodeRuntimeConfig::from_yaml(
      "max_cpu: &share 0.75\nmax_gpu: *share\nnode_role: kovra\nidle_only: false\n"
      "load_threshold_cutoff: *share\nheartbeat_interval_seconds: 3\nice_servers: []\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->max_gpu, 0.75f);
  EXPECT_EQ(r->load_threshold_cutoff, 0.75f);
}

// Gives each test its own directory, so a file left by one test cannot be read by another.
// warnings_ holds the lines of the latest load, because load clears it first.
class RuntimeConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so this has to be a writable array, not
    // a pointer to a literal.
    char tmpl[] = "/tmp/kovra-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& text) {
    std::filesystem::path p = dir_ / "kovra-node.yaml";
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before a caller loads it. Opening truncates, which lets a loop reuse the one file name.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  NodeRuntimeConfig load(const std::filesystem::path& p, std::map<std::string, std::string> env = {}) {
    warnings_.clear();
    return NodeRuntimeConfig::load(p, env_table(std::move(env)),
                                   [this](std::string_view line) { warnings_.emplace_back(line); });
  }
  std::filesystem::path dir_;
  std::vector<std::string> warnings_;
};

TEST_F(RuntimeConfigLoad, MissingFileGivesDefaultsSilently) {
  EXPECT_EQ(load(dir_ / "absent.yaml"), NodeRuntimeConfig{});
  EXPECT_TRUE(warnings_.empty());
  // The comparison above would still hold if a default changed, so the values are spelled out
  // here.
  NodeRuntimeConfig d;
  EXPECT_EQ(d.node_role, NodeRole::kGateway);
  EXPECT_EQ(d.max_cpu, 0.5f);
  EXPECT_EQ(d.max_gpu, 0.5f);
  EXPECT_FALSE(d.idle_only);
  EXPECT_EQ(d.load_threshold_cutoff, 0.85f);
  EXPECT_EQ(d.heartbeat_interval_seconds, 10u);
  EXPECT_TRUE(d.ice_servers.empty());
}

TEST_F(RuntimeConfigLoad, FileValuesAreTakenWhole) {
  EXPECT_EQ(load(write(kFullFile)), full_file_config());
  EXPECT_TRUE(warnings_.empty());
}

// One fault discards the whole file: the first text sets six keys validly, yet the result has the
// default role gateway, not scout.
TEST_F(RuntimeConfigLoad, BrokenFileGivesDefaultsAndOneWarningLine) {
  const char* broken[] = {
      "node_role: scout\nmax_cpu: 0.9\nmax_gpu: 0.9\nidle_only: true\nload_threshold_cutoff: 0.9\n"
      "heartbeat_interval_seconds: 5\n",  // six of seven keys
      "node_role: Scout\nmax_cpu: 0.5\nmax_gpu: 0.5\nidle_only: false\nload_threshold_cutoff: 0.85\n"
      "heartbeat_interval_seconds: 10\nice_servers: []\n",
      "max_cpu: [",
      "\xff\xfe",
  };
  for (const char* text : broken) {
    std::filesystem::path p = write(text);
    EXPECT_EQ(load(p), NodeRuntimeConfig{}) << text;
    ASSERT_EQ(warnings_.size(), 1u) << text;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(warnings_[0].rfind("Ignoring node configuration file " + p.string() + ": ", 0), 0u) << warnings_[0];
  }
  // Reads the warning left by the loop's last pass, so the invalid UTF-8 text has to stay last in
  // broken.
  EXPECT_EQ(warnings_[0], "Ignoring node configuration file " + (dir_ / "kovra-node.yaml").string() +
                              ": stream did not contain valid UTF-8; using the defaults");
  // A directory in place of the file cannot be read: also named.
  load(dir_);
  EXPECT_EQ(warnings_.size(), 1u);
}

TEST_F(RuntimeConfigLoad, EnvironmentOverrides) {
  std::filesystem::path file = write(kFullFile);
  float nan = std::nanf("");
  struct Case {
    // Needs at least one entry, because the failure message below reads env.begin().
    std::map<std::string, std::string> env;
    std::function<void(NodeRuntimeConfig&)> expect;  // applied to the file's values
  };
  // What an unusable value does depends on the field. Numbers that do not parse leave the file's
  // value alone, even one out of range: `abc` keeps max_cpu at 7.5. Those that parse are clamped,
  // max_cpu to 0.1 through 1 (`2` gives 1) and the heartbeat to 2 through 300. An unknown or empty
  // role gives gateway rather than the file's scout, and `True` or `yes` turns idle_only off
  // although the file has it on.
  const std::vector<Case> cases = {
      {{{"KOVRA_NODE_ROLE", "Scout"}}, [](auto& c) { c.node_role = NodeRole::kScout; }},
      {{{"KOVRA_NODE_ROLE", "KOVRA"}}, [](auto& c) { c.node_role = NodeRole::kKovra; }},
      {{{"KOVRA_NODE_ROLE", "gateway "}}, [](auto& c) { c.node_role = NodeRole::kGateway; }},
      {{{"KOVRA_NODE_ROLE", ""}}, [](auto& c) { c.node_role = NodeRole::kGateway; }},
      {{{"KOVRA_NODE_ROLE", " scout"}}, [](auto& c) { c.node_role = NodeRole::kGateway; }},
      {{{"KOVRA_MAX_CPU", "2"}}, [](auto& c) { c.max_cpu = 1.0f; }},
      {{{"KOVRA_MAX_CPU", "0"}}, [](auto& c) { c.max_cpu = 0.1f; }},
      {{{"KOVRA_MAX_CPU", "-inf"}}, [](auto& c) { c.max_cpu = 0.1f; }},
      {{{"KOVRA_MAX_CPU", "+Infinity"}}, [](auto& c) { c.max_cpu = 1.0f; }},
      {{{"KOVRA_MAX_CPU", "1e400"}}, [](auto& c) { c.max_cpu = 1.0f; }},
      {{{"KOVRA_MAX_CPU", ".35"}}, [](auto& c) { c.max_cpu = 0.35f; }},
      {{{"KOVRA_MAX_CPU", "5."}}, [](auto& c) { c.max_cpu = 1.0f; }},
      {{{"KOVRA_MAX_CPU", "abc"}}, [](auto&) {}},
      {{{"KOVRA_MAX_CPU", " 0.3"}}, [](auto&) {}},
      {{{"KOVRA_MAX_CPU", "0x1"}}, [](auto&) {}},
      {{{"KOVRA_MAX_CPU", "1e"}}, [](auto&) {}},
      {{{"KOVRA_MAX_CPU", "."}}, [](auto&) {}},
      {{{"KOVRA_MAX_CPU", ""}}, [](auto&) {}},
      {{{"KOVRA_MAX_CPU", "\xff"}}, [](auto&) {}},
      {{{"KOVRA_MAX_GPU", "0.3"}}, [](auto& c) { c.max_gpu = 0.3f; }},
      {{{"KOVRA_LOAD_THRESHOLD_CUTOFF", "0.95"}}, [](auto& c) { c.load_threshold_cutoff = 0.95f; }},
      {{{"KOVRA_IDLE_ONLY", "True"}}, [](auto& c) { c.idle_only = false; }},
      {{{"KOVRA_IDLE_ONLY", "yes"}}, [](auto& c) { c.idle_only = false; }},
      {{{"KOVRA_IDLE_ONLY", "TRUE"}}, [](auto& c) { c.idle_only = true; }},
      {{{"KOVRA_HEARTBEAT_INTERVAL_SECONDS", "0"}}, [](auto& c) { c.heartbeat_interval_seconds = 2; }},
      {{{"KOVRA_HEARTBEAT_INTERVAL_SECONDS", "1"}}, [](auto& c) { c.heartbeat_interval_seconds = 2; }},
      {{{"KOVRA_HEARTBEAT_INTERVAL_SECONDS", "+45"}}, [](auto& c) { c.heartbeat_interval_seconds = 45; }},
      {{{"KOVRA_HEARTBEAT_INTERVAL_SECONDS", "301"}}, [](auto& c) { c.heartbeat_interval_seconds = 300; }},
      {{{"KOVRA_HEARTBEAT_INTERVAL_SECONDS", "18446744073709551616"}}, [](auto&) {}},
      {{{"KOVRA_HEARTBEAT_INTERVAL_SECONDS", "-5"}}, [](auto&) {}},
      {{{"KOVRA_HEARTBEAT_INTERVAL_SECONDS", "5s"}}, [](auto&) {}},
      {{{"KOVRA_HEARTBEAT_INTERVAL_SECONDS", ""}}, [](auto&) {}},
      {{{"KOVRA_HEARTBEAT_INTERVAL_SECONDS", "+"}}, [](auto&) {}},
      {{{"KOVRA_ICE_SERVERS", " stun:a ,, turn:b "}}, [](auto& c) { c.ice_servers = {"stun:a", "turn:b"}; }},
      {{{"KOVRA_ICE_SERVERS", ""}}, [](auto& c) { c.ice_servers.clear(); }},
  };
  for (const Case& c : cases) {
    // Starts afresh from the file's values, so a case also fails if its variable changes an
    // unrelated field.
    NodeRuntimeConfig expected = full_file_config();
    c.expect(expected);
    EXPECT_EQ(load(file, c.env), expected) << c.env.begin()->first << "=" << c.env.begin()->second;
  }
  // NaN passes through the clamp. It is kept out of the table because it would defeat the equality
  // check there.
  NodeRuntimeConfig with_nan = load(file, {{"KOVRA_MAX_CPU", "NaN"}});
  EXPECT_TRUE(std::isnan(with_nan.max_cpu));
  (void)nan;
  // Overrides also apply over the defaults when there is no file.
  NodeRuntimeConfig over_defaults = load(dir_ / "none.yaml", {{"KOVRA_NODE_ROLE", "scout"}, {"KOVRA_MAX_GPU", "0.05"}});
  EXPECT_EQ(over_defaults.node_role, NodeRole::kScout);
  // 0.05 is raised to the lower bound, so overrides are clamped without a file too.
  EXPECT_EQ(over_defaults.max_gpu, 0.1f);
  EXPECT_EQ(over_defaults.heartbeat_interval_seconds, 10u);
}

// Items that are empty after trimming are dropped, so separators and spaces alone give an empty
// list.
TEST(IceServerList, SplitsAndTrims) {
  EXPECT_EQ(split_trimmed_list(""), std::vector<std::string>{});
  EXPECT_EQ(split_trimmed_list(" , ,"), std::vector<std::string>{});
  EXPECT_EQ(split_trimmed_list("a,b"), (std::vector<std::string>{"a", "b"}));
  // Trimming goes beyond ASCII: U+3000 and U+00A0 are removed as well. The literal is split before
  // b because a hex escape would take in b as one more digit.
  EXPECT_EQ(split_trimmed_list("\t a \xe3\x80\x80,\xc2\xa0" "b"), (std::vector<std::string>{"a", "b"}));
}

TEST(NodeConfigPath, EnvironmentOrDataDirectory) {
  EXPECT_EQ(node_config_path("/d", env_table({})), std::filesystem::path("/d/kovra-node.yaml"));
  // The variable replaces the whole path; it is not joined to the data directory.
  EXPECT_EQ(node_config_path("/d", env_table({{"KOVRA_NODE_CONFIG", "/etc/k.yaml"}})), std::filesystem::path("/etc/k.yaml"));
}

TEST(NodeRoleName, LowercaseNames) {
  EXPECT_EQ(node_role_name(NodeRole::kGateway), "gateway");
  EXPECT_EQ(node_role_name(NodeRole::kKovra), "kovra");
  EXPECT_EQ(node_role_name(NodeRole::kScout), "scout");
}

}  // namespace runtime_config_test
}  // namespace kovra::node
