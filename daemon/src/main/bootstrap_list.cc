/*
 * Gathers the addresses a node dials first: file or environment text is cut into entries, then the
 * groups are joined and repeats dropped.
 */
#include "main/bootstrap_list.h"

#include <fstream>
#include <sstream>

#include "api/advertised_addrs.h"
#include "core/utf8.h"
#include "core/white_space.h"
#include "node/runtime_config.h"

namespace kovra::daemon {

std::vector<std::string> parse_bootstrap_file(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack a line feed; end is then npos, the rest of the text is taken, and the
    // loop stops below.
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    // The "#" test comes after trimming, so an indented comment is dropped too, while a "#"
    // further along stays part of the entry.
    if (!line.empty() && line.front() != '#') out.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file is no failure here: copying nothing sets the fail state on buf, not on in.
  if (in.bad()) return std::nullopt;
  std::string text = std::move(buf).str();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::vector<std::string> build_bootstrap_list(const BootstrapSources& s) {
  std::vector<std::string> all;
  all.insert(all.end(), s.env_default.begin(), s.env_default.end());
  all.insert(all.end(), s.cli_nodes.begin(), s.cli_nodes.end());
  all.insert(all.end(), s.file_entries.begin(), s.file_entries.end());
  all.insert(all.end(), s.known_peers.begin(), s.known_peers.end());
  for (std::string_view builtin : kBuiltinBootstrapAddrs) all.emplace_back(builtin);
  // The first occurrence wins, so the insertion order above decides where a repeated address ends
  // up.
  return api::dedupe_preserving_order(std::move(all));
}

std::vector<std::string> default_bootstrap_from_env(const node::EnvLookup& env) {
  auto text = node::env_text(env, "KOVRA_DEFAULT_BOOTSTRAP");
  if (!text) return {};
  return node::split_trimmed_list(*text);
}

}  // namespace kovra::daemon
