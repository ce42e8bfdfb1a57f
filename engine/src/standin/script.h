#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The model script of the stand-in engine: a small text file that fixes the
// vocabulary, the next-token logits for given contexts, and the faults the
// engine should show. The format is described in engine/README.md.
namespace kovra_standin {

struct LogitEntry {
  int32_t token;
  float value;
};

// After a context that ends with `after`, these logits (all others 0).
struct Rule {
  std::vector<int32_t> after;
  std::vector<LogitEntry> logits;
};

enum class Call { kEval, kLogits, kTokenize, kPiece };

// The `first`-th call (1-based) of an entry point, or every call from it on
// when `onward`, returns `result` instead of doing its work.
struct Fault {
  Call call;
  uint64_t first;
  bool onward;
  int32_t result;
};

struct Script {
  std::map<int32_t, std::string> pieces;
  std::optional<int32_t> unknown;  // id for bytes no piece covers
  std::optional<int32_t> bos;      // prepended by tokenize
  uint32_t vocab_size = 128256;
  std::vector<Rule> rules;
  Rule fallback{{}, {{128009, 10.0f}}};  // when no rule matches: end of turn
  int32_t eval_result = 0;
  std::optional<int32_t> logits_result;
  std::map<int32_t, int32_t> piece_results;
  std::vector<Fault> faults;
  bool init_null = false;
  std::string log_path;

  // Longest piece first at every position; a byte no piece covers becomes
  // `unknown`, or the whole call fails (none) when no unknown id is set.
  std::optional<std::vector<int32_t>> tokenize(std::string_view text, bool add_bos = true) const;
  // Next-token logits for a context: the rule with the longest matching
  // `after` (the first of equally long ones), else the fallback.
  void logits_for(const std::vector<int32_t>& context, std::vector<float>& out) const;
  const Fault* fault_for(Call call, uint64_t call_number) const;
};

// Parses a script; the error is "line N: <what>".
std::variant<Script, std::string> parse_script(std::string_view text);

}  // namespace kovra_standin
