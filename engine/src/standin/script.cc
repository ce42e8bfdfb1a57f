/*
 * Turns the text of a model script into a Script and answers what is asked of it afterwards:
 * tokens for a text, logits for a context, the fault for a call. parse_script splits the whole
 * text into words first, then runs a Parser over the lines twice, once for the vocabulary and once
 * for the rest, and last checks logit ids against the final vocab_size. The Parser fills the
 * Script through a reference. Where its methods return an optional string, an empty one means
 * success and a string is the error, to which parse_script adds the line number.
 */
#include "standin/script.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace kovra_standin {
namespace {

struct Word {
  std::string text;
  // Tells text from syntax: a quoted "=>" or "then" is text to tokenize, and a quoted number is
  // not an id.
  bool quoted = false;
};

// Splits one line into words; quoted words take C-style escapes
// (\n \r \t \0 \\ \" \xNN). '#' outside quotes starts a comment.
std::variant<std::vector<Word>, std::string> split_line(std::string_view line) {
  std::vector<Word> words;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      Word w{"", true};
      ++i;
      for (;;) {
        if (i >= line.size()) return std::string("unterminated string");
        char d = line[i++];
        if (d == '"') break;
        if (d != '\\') {
          w.text += d;
          continue;
        }
        if (i >= line.size()) return std::string("unterminated string");
        char e = line[i++];
        switch (e) {
          case 'n': w.text += '\n'; break;
          case 'r': w.text += '\r'; break;
          case 't': w.text += '\t'; break;
          case '0': w.text += '\0'; break;
          case '\\': w.text += '\\'; break;
          case '"': w.text += '"'; break;
          case 'x': {
            // substr would quietly return fewer than two characters at the end of the line, so the
            // length is checked first.
            if (i + 2 > line.size()) return std::string("bad \\x escape");
            char* end = nullptr;
            const std::string hex(line.substr(i, 2));
            const long v = std::strtol(hex.c_str(), &end, 16);
            // strtol stops at the first character that is not a hex digit: \x4g ends after one
            // character and is refused.
            if (end != hex.c_str() + 2) return std::string("bad \\x escape");
            w.text += static_cast<char>(v);
            i += 2;
            break;
          }
          default:
            return std::string("unknown escape \\") + e;
        }
      }
      // The closing quote ends the word even without a blank after it, so "a"b gives a quoted a
      // and an unquoted b.
      words.push_back(std::move(w));
    } else {
      // A quote inside an unquoted word is an ordinary character, while '#' ends the word: 7:10#x
      // gives 7:10 and a comment.
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r' && line[j] != '#') ++j;
      words.push_back({std::string(line.substr(i, j - i)), false});
      i = j;
    }
  }
  return words;
}

std::optional<int64_t> parse_int(const std::string& s) {
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // errno catches values beyond 64 bits, which strtoll clamps rather than rejects; the end check
  // refuses trailing characters as in 12a.
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

std::optional<int32_t> parse_i32(const std::string& s) {
  auto v = parse_int(s);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*v);
}

// Holds no state but the reference, so the Script must outlive it. Call vocabulary() for all lines
// before the first directive(); both need at least one word in the line.
class Parser {
 public:
  explicit Parser(Script& script) : s_(script) {}

  // Vocabulary lines come first so that quoted text in rules can be
  // tokenized whatever the order of the lines.
  std::optional<std::string> vocabulary(const std::vector<Word>& w) {
    const std::string& d = w[0].text;
    if (d == "token") {
      if (w.size() != 3 || !w[2].quoted) return "expected: token <id> \"<piece>\"";
      auto id = parse_i32(w[1].text);
      if (!id) return "bad token id";
      // emplace keeps the existing piece when the id is taken, and its false result becomes the
      // error.
      if (!s_.pieces.emplace(*id, w[2].text).second) return "token " + w[1].text + " declared twice";
      return std::nullopt;
    }
    if (d == "unknown" || d == "bos") {
      if (w.size() != 2) return "expected: " + d + " <id>";
      auto id = parse_i32(w[1].text);
      if (!id) return "bad token id";
      (d == "unknown" ? s_.unknown : s_.bos) = *id;
    }
    // Other directives pass here without complaint; directive() handles them and refuses unknown
    // names.
    return std::nullopt;
  }

  std::optional<std::string> directive(const std::vector<Word>& w) {
    const std::string& d = w[0].text;
    // The first pass has dealt with these; without this line they would end as unknown directives.
    if (d == "token" || d == "unknown" || d == "bos") return std::nullopt;
    if (d == "vocab_size") {
      // The size test comes first because w[1] exists only when the line has two words.
      auto v = w.size() == 2 ? parse_int(w[1].text) : std::nullopt;
      if (!v || *v <= 0 || *v > INT32_MAX) return "expected: vocab_size <n>";
      s_.vocab_size = static_cast<uint32_t>(*v);
      return std::nullopt;
    }
    if (d == "after" || d == "default") return rule(w);
    if (d == "reply") return reply(w);
    if (d == "eval_result" || d == "logits_result") {
      auto v = w.size() == 2 ? parse_i32(w[1].text) : std::nullopt;
      if (!v) return "expected: " + d + " <n>";
      if (d == "eval_result") s_.eval_result = *v; else s_.logits_result = *v;
      return std::nullopt;
    }
    if (d == "piece_result") {
      auto id = w.size() == 3 ? parse_i32(w[1].text) : std::nullopt;
      auto v = w.size() == 3 ? parse_i32(w[2].text) : std::nullopt;
      if (!id || !v) return "expected: piece_result <id> <n>";
      s_.piece_results[*id] = *v;
      return std::nullopt;
    }
    if (d == "fail") return fault(w);
    if (d == "init") {
      if (w.size() != 2 || w[1].text != "null") return "expected: init null";
      s_.init_null = true;
      return std::nullopt;
    }
    if (d == "log") {
      if (w.size() != 2 || w[1].text.empty()) return "expected: log <path>";
      s_.log_path = w[1].text;
      return std::nullopt;
    }
    return "unknown directive " + d;
  }

 private:
  // Token items: ids, or quoted text tokenized with the vocabulary.
  std::optional<std::string> tokens(const std::vector<Word>& w, size_t from, size_t to, std::vector<int32_t>& out) {
    // Covers the half-open range [from, to) and appends to out. Text is tokenized without bos,
    // which would otherwise land inside a context or a reply.
    for (size_t i = from; i < to; ++i) {
      if (w[i].quoted) {
        auto ids = s_.tokenize(w[i].text, false);
        if (!ids) return "text \"" + w[i].text + "\" is not covered by the vocabulary";
        out.insert(out.end(), ids->begin(), ids->end());
      } else {
        auto id = parse_i32(w[i].text);
        if (!id) return "bad token " + w[i].text;
        out.push_back(*id);
      }
    }
    return std::nullopt;
  }

  // Returns the index of the first unquoted "=>". 0 can stand for "none" because word 0 is the
  // directive itself.
  size_t arrow(const std::vector<Word>& w) {
    for (size_t i = 1; i < w.size(); ++i) {
      if (!w[i].quoted && w[i].text == "=>") return i;
    }
    return 0;
  }

  // For "after 9 8 => 7:10 6:9.5" the arrow is word 3, so words 1 and 2 give the context {9, 8}
  // and the words from 4 on give logits 10 for token 7 and 9.5 for token 6. Nothing after the
  // arrow is allowed too and leaves all logits at 0.
  std::optional<std::string> rule(const std::vector<Word>& w) {
    const size_t a = arrow(w);
    if (a == 0) return "expected: " + w[0].text + " ... => <id>:<logit> ...";
    Rule r;
    if (w[0].text == "after") {
      if (a == 1) return "after needs a context";
      if (auto e = tokens(w, 1, a, r.after)) return e;
    } else if (a != 1) {
      return "expected: default => <id>:<logit> ...";
    }
    for (size_t i = a + 1; i < w.size(); ++i) {
      const std::string& entry = w[i].text;
      const size_t colon = entry.find(':');
      if (w[i].quoted || colon == std::string::npos) return "bad logit entry " + entry;
      auto id = parse_i32(entry.substr(0, colon));
      const std::string value = entry.substr(colon + 1);
      char* end = nullptr;
      const float v = std::strtof(value.c_str(), &end);
      // strtof on an empty string also ends at the terminator, so without the empty test "7:"
      // would pass as logit 0.
      if (!id || value.empty() || *end != '\0') return "bad logit entry " + entry;
      r.logits.push_back({*id, v});
    }
    if (w[0].text == "default") {
      // A default line replaces the built-in fallback and any earlier default, while after lines
      // add up in script order, which settles ties in logits_for.
      s_.fallback = std::move(r);
    } else {
      s_.rules.push_back(std::move(r));
    }
    return std::nullopt;
  }

  // reply <context...> => <tokens...> [then <id>|then none]: a chain of
  // rules that makes greedy generation produce the tokens after the
  // context, then the end token (128009 unless given).
  std::optional<std::string> reply(const std::vector<Word>& w) {
    const size_t a = arrow(w);
    // Covers both a missing arrow (0) and an empty context (1).
    if (a <= 1) return "expected: reply <context> => <tokens> [then <id>|none]";
    size_t end = w.size();
    std::optional<int32_t> stop = 128009;
    // end >= a + 3 keeps "then" behind the arrow. In "reply 1 => 2 then none" a is 2 and end is 6,
    // so word 4 is "then", and end drops to 4 to leave only token 2 as the answer.
    if (end >= a + 3 && !w[end - 2].quoted && w[end - 2].text == "then") {
      if (w[end - 1].text == "none") {
        stop.reset();
      } else {
        stop = parse_i32(w[end - 1].text);
        if (!stop) return "bad end token " + w[end - 1].text;
      }
      end -= 2;
    }
    std::vector<int32_t> context, answer;
    if (auto e = tokens(w, 1, a, context)) return e;
    if (auto e = tokens(w, a + 1, end, answer)) return e;
    if (stop) answer.push_back(*stop);
    // Each rule's context includes the tokens already produced, so the longest match moves
    // generation along. With context {2} and answer {3, 4, 128009} the rules are {2} to 3, {2, 3}
    // to 4 and {2, 3, 4} to 128009.
    for (int32_t next : answer) {
      s_.rules.push_back({context, {{next, 10.0f}}});
      context.push_back(next);
    }
    return std::nullopt;
  }

  // Each entry point brings its own default result, 0 for logits and -1 for the others, which an
  // optional fourth word replaces.
  std::optional<std::string> fault(const std::vector<Word>& w) {
    if (w.size() < 3 || w.size() > 4) return "expected: fail <eval|logits|tokenize|piece> <k|k..> [result]";
    Fault f{};
    const std::string& what = w[1].text;
    if (what == "eval") {
      f = {Call::kEval, 0, false, -1};
    } else if (what == "logits") {
      f = {Call::kLogits, 0, false, 0};
    } else if (what == "tokenize") {
      f = {Call::kTokenize, 0, false, -1};
    } else if (what == "piece") {
      f = {Call::kPiece, 0, false, -1};
    } else {
      return "unknown entry point " + what;
    }
    std::string when = w[2].text;
    // "4.." becomes 4 with onward set. A bare ".." is left as it is and fails as a number below.
    if (when.size() > 2 && when.ends_with("..")) {
      f.onward = true;
      when.resize(when.size() - 2);
    }
    auto k = parse_int(when);
    // Calls count from 1, so 0 could never match; the check also keeps negatives out of the
    // unsigned cast.
    if (!k || *k < 1) return "bad call number " + w[2].text;
    f.first = static_cast<uint64_t>(*k);
    if (w.size() == 4) {
      auto r = parse_i32(w[3].text);
      if (!r) return "bad result " + w[3].text;
      f.result = *r;
    }
    s_.faults.push_back(f);
    return std::nullopt;
  }

  Script& s_;
};

}  // namespace

std::optional<std::vector<int32_t>> Script::tokenize(std::string_view text, bool add_bos) const {
  std::vector<int32_t> out;
  if (add_bos && bos) out.push_back(*bos);
  size_t i = 0;
  while (i < text.size()) {
    size_t best_len = 0;
    int32_t best_id = 0;
    for (const auto& [id, piece] : pieces) {
      // The strict comparison means an empty piece never matches, so i advances on every round. Of
      // equal pieces the lowest id wins, as the map is ordered by id.
      if (piece.size() > best_len && text.substr(i, piece.size()) == piece) {
        best_len = piece.size();
        best_id = id;
      }
    }
    if (best_len == 0) {
      if (!unknown) return std::nullopt;
      out.push_back(*unknown);
      // Moves one byte, not one character, so a multi-byte UTF-8 character that no piece covers
      // gives several unknown ids.
      ++i;
    } else {
      out.push_back(best_id);
      i += best_len;
    }
  }
  return out;
}

void Script::logits_for(const std::vector<int32_t>& context, std::vector<float>& out) const {
  out.assign(vocab_size, 0.0f);
  const Rule* best = &fallback;
  size_t best_len = 0;
  for (const Rule& r : rules) {
    // Skipping lengths up to best_len keeps the first of equally long matches. The second test
    // keeps the iterator below from reaching before the start of the context.
    if (r.after.size() <= best_len || r.after.size() > context.size()) continue;
    if (std::equal(r.after.begin(), r.after.end(), context.end() - static_cast<std::ptrdiff_t>(r.after.size()))) {
      best = &r;
      best_len = r.after.size();
    }
  }
  for (const LogitEntry& e : best->logits) {
    // Script is a plain struct that can be filled without parse_script, so the range is checked
    // here again. A token listed twice keeps its last value.
    if (e.token >= 0 && static_cast<uint32_t>(e.token) < vocab_size) out[static_cast<size_t>(e.token)] = e.value;
  }
}

// The first match in script order wins: with "fail eval 2.." before "fail eval 3 -5", call 3 gets
// -1. The pointer refers into faults and holds only while that vector is unchanged.
const Fault* Script::fault_for(Call call, uint64_t call_number) const {
  for (const Fault& f : faults) {
    if (f.call == call && (call_number == f.first || (f.onward && call_number > f.first))) return &f;
  }
  return nullptr;
}

std::variant<Script, std::string> parse_script(std::string_view text) {
  std::vector<std::pair<size_t, std::vector<Word>>> lines;
  size_t line_no = 0;
  size_t start = 0;
  // With <= a final empty line is still visited; start then becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++line_no;
    auto words = split_line(text.substr(start, end - start));
    if (auto* e = std::get_if<std::string>(&words)) return "line " + std::to_string(line_no) + ": " + *e;
    auto& w = std::get<std::vector<Word>>(words);
    // Blank and comment-only lines are dropped but counted, so line numbers stay true and the
    // Parser can rely on w[0].
    if (!w.empty()) {
      if (w[0].quoted) return "line " + std::to_string(line_no) + ": a line starts with a directive";
      lines.emplace_back(line_no, std::move(w));
    }
    start = end + 1;
  }
  Script script;
  Parser parser(script);
  for (const auto& [n, w] : lines) {
    if (auto e = parser.vocabulary(w)) return "line " + std::to_string(n) + ": " + *e;
  }
  // Starts only after the vocabulary pass succeeds, so a bad token line is reported before a bad
  // rule above it.
  for (const auto& [n, w] : lines) {
    if (auto e = parser.directive(w)) return "line " + std::to_string(n) + ": " + *e;
  }
  // The check waits until here because vocab_size may follow the rules. The fallback counts too:
  // with vocab_size 16 the built-in end token 128009 is refused, so such a script needs its own
  // default line and replies with a fitting end token or "then none". Rules don't keep their line,
  // so this error names none.
  script.rules.push_back(script.fallback);  // checked with the others, removed below
  for (const Rule& r : script.rules) {
    for (const LogitEntry& e : r.logits) {
      if (e.token < 0 || static_cast<uint32_t>(e.token) >= script.vocab_size) {
        return "logit for token " + std::to_string(e.token) + " is outside vocab_size";
      }
    }
  }
  script.rules.pop_back();
  return script;
}

}  // namespace kovra_standin
