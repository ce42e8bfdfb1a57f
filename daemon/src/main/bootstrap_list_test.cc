/*
 * Checks file parsing, merging and the environment default separately, with short made-up paths,
 * since none of these steps needs a real address.
 */
#include "main/bootstrap_list.h"

#include <gtest/gtest.h>

#include <map>

namespace kovra::daemon {
namespace bootstrap_list_test {

using List = std::vector<std::string>;

TEST(BootstrapFile, KeepsTrimmedAddressLinesOnly) {
  struct Case {
    std::string text;
    List want;
  } cases[] = {
      {"", {}},
      {"/ip4/1.2.3.4/tcp/1\n", {"/ip4/1.2.3.4/tcp/1"}},
      {"# comment\n\n   \n  /a  \r\n\t/b\r\n#/c\n  # indented comment\n/d", {"/a", "/b", "/d"}},
      {"/a\r\r\n", {"/a"}},  // only one \r is removed, the other is trimmed as white space
  };
  for (const Case& c : cases) EXPECT_EQ(parse_bootstrap_file(c.text), c.want) << c.text;
}

TEST(BootstrapList, SourcesInOrderThenBuiltinsWithoutRepeats) {
  BootstrapSources s;
  s.env_default = {"/env/1", "/env/2"};
  s.cli_nodes = {"/cli/1", "/env/2"};
  s.file_entries = {"/file/1", "/cli/1"};
  // The second built-in address arrives here as a known peer, so it keeps that earlier place and
  // the first built-in comes after it.
  s.known_peers = {"/known/1", "/cli/1", std::string(kBuiltinBootstrapAddrs[1])};
  List want = {"/env/1",   "/env/2",  "/cli/1", "/file/1", "/known/1", std::string(kBuiltinBootstrapAddrs[1]),
               std::string(kBuiltinBootstrapAddrs[0])};
  EXPECT_EQ(build_bootstrap_list(s), want);

  // With every source empty the built-ins still remain, in the order of their array.
  List builtins = {std::string(kBuiltinBootstrapAddrs[0]), std::string(kBuiltinBootstrapAddrs[1])};
  EXPECT_EQ(build_bootstrap_list(BootstrapSources{}), builtins);
}

TEST(BootstrapList, DefaultBootstrapVariable) {
  std::map<std::string, std::string> vars;
  // The lookup holds vars by reference, so the same env sees each later change to the map.
  node::EnvLookup env = [&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(default_bootstrap_from_env(env), List{});
  // Cut at the commas this is " /a ", "", " /b " and " "; trimming leaves two entries and two
  // blanks, and the blanks are dropped.
  vars["KOVRA_DEFAULT_BOOTSTRAP"] = " /a ,, /b , ";
  EXPECT_EQ(default_bootstrap_from_env(env), (List{"/a", "/b"}));
  vars["KOVRA_DEFAULT_BOOTSTRAP"] = std::string("/a,\xff");  // not UTF-8: unset
  EXPECT_EQ(default_bootstrap_from_env(env), List{});
}

}  // namespace bootstrap_list_test
}  // namespace kovra::daemon
