/*
 * Turns the argument list into a Cli record, or into text and an exit status when there is help, a
 * version or an error to show. Option tables describe each command; Parser::run walks the
 * arguments once, keeping the command path and the matched values in step, and checks each value
 * as it arrives. Parser::build then reads those values by table position and converts them without
 * reporting errors, so it relies on run having accepted the whole line. Parsing prints nothing and
 * does not exit; Cli::parse does both. The PORT variable is applied separately, to a finished
 * record.
 */
#include "main/cli.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace kovra::daemon {
namespace {

// The kind decides how a value is checked: the integer kinds by range, kText as UTF-8, and kPath
// not at all, since a file name may hold other bytes. A kFlag takes no value.
enum class Kind { kU16, kU32, kU64, kText, kPath, kFlag };
// A second kOnce option is an error, which includes flags. The two append kinds are collected
// alike while parsing; build() cuts the values of ice-servers at commas afterwards.
enum class Mult { kOnce, kAppend, kAppendSplit };

// The tables of these records drive matching, usage and help. default_text is only printed: an
// absent option leaves the field as Cli or the argument record initialised it, so a changed
// default has to be made in both places.
struct OptSpec {
  std::string_view name;
  std::string_view value_name;  // empty for flags
  Kind kind;
  Mult mult = Mult::kOnce;
  bool required = false;
  std::string_view help = {};
  std::string_view default_text = {};
};

enum class Cmd { kRoot, kWallet, kShow, kExport, kImport, kVerify };

// The root options in the order of the Cli record; help lists them so.
constexpr OptSpec kRootOptions[] = {
    {"control-port", "CONTROL_PORT", Kind::kU16, Mult::kOnce, false,
     "Port for the embedded HTTP control-plane API", "9091"},
    {"telemetry-ws-port", "TELEMETRY_WS_PORT", Kind::kU16, Mult::kOnce, false,
     "Port for read-only telemetry WebSocket stream", "9093"},
    {"tcp-port", "TCP_PORT", Kind::kU16, Mult::kOnce, false, "TCP transport listen port", "4001"},
    {"webrtc-port", "WEBRTC_PORT", Kind::kU16, Mult::kOnce, false,
     "UDP port for WebRTC-direct (non-Windows only)", "9090"},
    {"quic-port", "QUIC_PORT", Kind::kU16, Mult::kOnce, false,
     "UDP port for QUIC/WebTransport-ready transport", "9092"},
    {"bootstrap-node", "BOOTSTRAP_NODE", Kind::kText, Mult::kAppend, false,
     "Bootstrap peer multiaddr (can be repeated)"},
    {"bootstrap-file", "BOOTSTRAP_FILE", Kind::kText, Mult::kOnce, false,
     "Path to newline-delimited bootstrap multiaddrs"},
    {"reconnect-seconds", "RECONNECT_SECONDS", Kind::kU64, Mult::kOnce, false,
     "Seconds between reconnect attempts to known peers", "20"},
    {"log-level", "LOG_LEVEL", Kind::kText, Mult::kOnce, false,
     "Log level (trace, debug, info, warn, error)", "info"},
    {"public-api", "", Kind::kFlag, Mult::kOnce, false, "Expose API publicly (allow external connections)"},
    {"public-host", "PUBLIC_HOST", Kind::kText, Mult::kOnce, false,
     "Public hostname/IP for API exposure (auto-detected if not set)"},
    {"relay-mode", "", Kind::kFlag, Mult::kOnce, false,
     "Run as circuit relay server (help other peers behind NAT)"},
    {"contribute", "", Kind::kFlag, Mult::kOnce, false,
     "Contribute compute to the network (run as Kovra node)"},
    {"nat-traversal", "", Kind::kFlag, Mult::kOnce, false,
     "Enable NAT traversal (circuit relay + hole punching)"},
    {"model-id", "MODEL_ID", Kind::kText, Mult::kOnce, false,
     "Hosted model identifier for layer routing announcements", "default-model"},
    {"layer-start", "LAYER_START", Kind::kU32, Mult::kOnce, false,
     "First transformer layer hosted by this node", "0"},
    {"layer-end", "LAYER_END", Kind::kU32, Mult::kOnce, false,
     "Last transformer layer hosted by this node (inclusive)", "0"},
    {"race-pool-size", "RACE_POOL_SIZE", Kind::kU64, Mult::kOnce, false,
     "Maximum peers to race for the next-layer activation", "3"},
    {"race-timeout-ms", "RACE_TIMEOUT_MS", Kind::kU64, Mult::kOnce, false,
     "Race timeout in milliseconds", "3000"},
    {"ice-servers", "ICE_SERVERS", Kind::kText, Mult::kAppendSplit, false,
     "Comma-separated list of STUN/TURN server URIs"},
    {"ice-provider-url", "ICE_PROVIDER_URL", Kind::kText, Mult::kOnce, false,
     "URL to fetch ICE/TURN servers dynamically (e.g. from Twilio or custom service)"},
};

// build() reads these by position (out is 0, password-env 1, the three KDF numbers 2 to 4), so
// reordering the table means changing the indexes there. The same holds for the other option
// tables.
constexpr OptSpec kExportOptions[] = {
    {"out", "OUT", Kind::kPath, Mult::kOnce, true},
    {"password-env", "PASSWORD_ENV", Kind::kText, Mult::kOnce, false, {}, kDefaultPasswordEnv},
    {"kdf-memory-kib", "KDF_MEMORY_KIB", Kind::kU32, Mult::kOnce, false, {}, "65536"},
    {"kdf-iterations", "KDF_ITERATIONS", Kind::kU32, Mult::kOnce, false, {}, "3"},
    {"kdf-parallelism", "KDF_PARALLELISM", Kind::kU32, Mult::kOnce, false, {}, "1"},
};

constexpr OptSpec kImportOptions[] = {
    {"in", "IN_PATH", Kind::kPath, Mult::kOnce, true},
    {"password-env", "PASSWORD_ENV", Kind::kText, Mult::kOnce, false, {}, kDefaultPasswordEnv},
    {"force", "", Kind::kFlag},
};

constexpr OptSpec kVerifyOptions[] = {
    {"in", "IN_PATH", Kind::kPath, Mult::kOnce, true},
    {"password-env", "PASSWORD_ENV", Kind::kText, Mult::kOnce, false, {}, kDefaultPasswordEnv},
};

constexpr Cmd kRootSubs[] = {Cmd::kWallet};
constexpr Cmd kWalletSubs[] = {Cmd::kShow, Cmd::kExport, Cmd::kImport, Cmd::kVerify};

struct CmdSpec {
  std::string_view name;  // the word that selects it
  std::span<const OptSpec> options;
  std::span<const Cmd> subcommands;
};

// The spans point at the constant tables above, so they stay valid after the returned record is
// gone, and repeated calls give the same element addresses. kVerify leaves the switch to reach the
// final return.
CmdSpec spec_of(Cmd c) {
  switch (c) {
    case Cmd::kRoot:
      return {"", kRootOptions, kRootSubs};
    case Cmd::kWallet:
      return {"wallet", {}, kWalletSubs};
    case Cmd::kShow:
      return {"show", {}, {}};
    case Cmd::kExport:
      return {"export", kExportOptions, {}};
    case Cmd::kImport:
      return {"import", kImportOptions, {}};
    case Cmd::kVerify:
      break;
  }
  return {"verify-backup", kVerifyOptions, {}};
}

// Makes argument bytes fit to print in a message. Valid UTF-8 passes through unchanged; otherwise
// each byte that does not begin a valid sequence becomes one U+FFFD.
std::string lossy(std::string_view s) {
  if (kovra::is_valid_utf8(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length to try: 0xC0 and up two, 0xE0 and up three, 0xF0 and
    // up four. A stray continuation byte keeps length 1 and fails the check below.
    if (b >= 0xC0) len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (b < 0x80) {
      out += s[i];
    } else if (i + len <= s.size() && kovra::is_valid_utf8(s.substr(i, len))) {
      out += s.substr(i, len);
    } else {
      out += "\xEF\xBF\xBD";
      // Only the one bad byte is skipped, so a good character right after it survives. The cut-off
      // pair E2 82 gives two replacement characters.
      len = 1;
    }
    i += len;
  }
  return out;
}

// Gives "--out <OUT>" for an option with a value and "--force" for a flag, the form that usage,
// help and messages share.
std::string display(const OptSpec& o) {
  std::string s = "--" + std::string(o.name);
  if (o.kind != Kind::kFlag) s += " <" + std::string(o.value_name) + ">";
  return s;
}

// Integer texts read the way the node's numbers have always been read:
// optional sign ("+" only for unsigned), decimal digits, nothing else.
std::optional<std::string> parse_i64(std::string_view s, int64_t& out) {
  if (s.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return "invalid digit found in string";
  }
  // A negative number may reach 2^63, one more than a positive one, so the smallest int64_t value
  // can be read.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  std::optional<std::string> overflow;
  for (char c : s) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    auto d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > limit without computing it, as the product could wrap. With limit
    // 9223372036854775807 and d = 8, v may be at most 922337203685477579.
    if (!overflow && v > (limit - d) / 10) {
      // Overflow is only noted, and the scan goes on, so a later non-digit is still reported as an
      // invalid digit rather than as a size problem.
      overflow = negative ? "number too small to fit in target type" : "number too large to fit in target type";
    }
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return overflow;
  // Negating in unsigned arithmetic also works for 2^63, whose positive form does not fit in
  // int64_t.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return std::nullopt;
}

std::optional<std::string> parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return "cannot parse integer from empty string";
  // A "-" is not stripped, so it fails the digit test: "-1" is an invalid digit here, not a range
  // error.
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty()) return "invalid digit found in string";
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return "number too large to fit in target type";
  out = v;
  return std::nullopt;
}

// The command-line rule for u16 and u32: read as a signed 64-bit number,
// then checked against the range, so "-1" is "-1 is not in 0..=65535".
std::optional<std::string> parse_ranged(std::string_view s, int64_t max, uint64_t& out) {
  int64_t v = 0;
  // Text beyond 64 bits fails here with the "too large" or "too small" message; the range message
  // is for numbers that could be read, such as 70000 for a port.
  if (auto e = parse_i64(s, v)) return e;
  if (v < 0 || v > max) return std::to_string(v) + " is not in 0..=" + std::to_string(max);
  out = static_cast<uint64_t>(v);
  return std::nullopt;
}

// Returns the reason a value is refused, or nothing. The number itself is discarded; build()
// parses the stored text again through number().
std::optional<std::string> check_value(const OptSpec& o, std::string_view v) {
  uint64_t n;
  switch (o.kind) {
    case Kind::kU16:
      return parse_ranged(v, 65535, n);
    case Kind::kU32:
      return parse_ranged(v, 4294967295LL, n);
    case Kind::kU64:
      return parse_u64(v, n);
    default:
      return std::nullopt;
  }
}

// Drops the parse result because take() has already run the same check on the text; a text that
// failed would come out as 0.
uint64_t number(std::string_view v, Kind kind) {
  uint64_t n = 0;
  if (kind == Kind::kU64) {
    (void)parse_u64(v, n);
  } else {
    (void)parse_ranged(v, kind == Kind::kU16 ? 65535 : 4294967295LL, n);
  }
  return n;
}

// Matched occurrences of one command's options, by option index.
struct Matched {
  Cmd cmd;
  // values and seen are indexed like the command's option table. seen is set when the option's
  // name is read, and the value may only arrive with the next argument.
  std::vector<std::vector<std::string>> values;
  std::vector<bool> seen;
};

class Parser {
 public:
  // The program name in usage lines is the part of args[0] after the last slash. An empty list, an
  // empty name or one ending in a slash falls back to "kovra-daemon".
  explicit Parser(std::span<const std::string> args) : args_(args) {
    std::string_view path = args.empty() ? std::string_view("kovra-daemon") : std::string_view(args[0]);
    size_t slash = path.rfind('/');
    bin_ = lossy(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (bin_.empty()) bin_ = "kovra-daemon";
  }

  CliParse run();

 private:
  // Usage line after "Usage: " for the command path.
  std::string usage(const std::vector<Cmd>& path) const;
  std::string help(const std::vector<Cmd>& path) const;
  std::string path_words(const std::vector<Cmd>& path) const;

  // The usage shown is that of the command reached so far, so a mistake after "wallet export"
  // prints the usage of export.
  CliParse error(const std::string& message) const {
    CliParse p;
    p.exit_status = 2;
    p.err = "error: " + message + "\n\nUsage: " + usage(path_) +
            "\n\nFor more information, try '--help'.\n";
    return p;
  }
  CliParse show_help(const std::vector<Cmd>& path) const {
    CliParse p;
    p.out = help(path);
    return p;
  }
  std::optional<CliParse> help_subcommand(size_t next);
  std::optional<CliParse> take(size_t opt, std::string value);
  Cli build() const;

  // Only a view: the caller's strings have to outlive the parser.
  std::span<const std::string> args_;
  std::string bin_;
  std::vector<Cmd> path_{Cmd::kRoot};
  // Runs parallel to path_, one entry per command, the current one last. The root entry starts
  // with empty lists, which run() sizes before reading arguments.
  std::vector<Matched> matched_{Matched{Cmd::kRoot, {}, {}}};
};

std::string Parser::path_words(const std::vector<Cmd>& path) const {
  std::string s = bin_;
  for (size_t i = 1; i < path.size(); ++i) s += " " + std::string(spec_of(path[i]).name);
  return s;
}

// Required options are spelled out after [OPTIONS], as in "kovra-daemon wallet export [OPTIONS]
// --out <OUT>". [OPTIONS] appears only if the command has an optional one.
std::string Parser::usage(const std::vector<Cmd>& path) const {
  CmdSpec cmd_spec = spec_of(path.back());
  std::string s = path_words(path);
  bool optional_options = false;
  std::string required;
  for (const OptSpec& o : cmd_spec.options) {
    if (o.required) {
      required += " " + display(o);
    } else {
      optional_options = true;
    }
  }
  if (optional_options) s += " [OPTIONS]";
  s += required;
  if (path.back() == Cmd::kRoot) s += " [COMMAND]";
  if (path.back() == Cmd::kWallet) s += " <COMMAND>";
  return s;
}

std::string Parser::help(const std::vector<Cmd>& path) const {
  CmdSpec cmd_spec = spec_of(path.back());
  std::string s;
  if (path.back() == Cmd::kRoot) s += "Kovra P2P Daemon\n\n";
  s += "Usage: " + usage(path) + "\n";
  if (!cmd_spec.subcommands.empty()) {
    s += "\nCommands:\n";
    // Starts at the length of "help", so the padding below cannot go negative. Under the root
    // "wallet" makes it 6, and "help" is followed by 6 - 4 + 2 = 4 spaces.
    size_t width = 4;
    for (Cmd c : cmd_spec.subcommands) width = std::max(width, spec_of(c).name.size());
    for (Cmd c : cmd_spec.subcommands) s += "  " + std::string(spec_of(c).name) + "\n";
    s += "  help" + std::string(width - 4 + 2, ' ') +
         "Print this message or the help of the given subcommand(s)\n";
  }
  s += "\nOptions:\n";
  for (const OptSpec& o : cmd_spec.options) {
    s += "      " + display(o) + "\n";
    std::string text(o.help);
    if (!o.default_text.empty()) {
      if (!text.empty()) text += " ";
      text += "[default: " + std::string(o.default_text) + "]";
    }
    if (!text.empty()) s += "          " + text + "\n";
  }
  s += "  -h, --help\n          Print help\n";
  if (path.back() == Cmd::kRoot) s += "  -V, --version\n          Print version\n";
  return s;
}

// Stores a value for an option of the current command after checking it; opt is an index into that
// command's table.
std::optional<CliParse> Parser::take(size_t opt, std::string value) {
  Matched& m = matched_.back();
  const OptSpec& o = spec_of(m.cmd).options[opt];
  if (o.kind != Kind::kPath && !kovra::is_valid_utf8(value)) {
    return error("invalid UTF-8 was detected in one or more arguments");
  }
  if (auto reason = check_value(o, value)) {
    // The raw value can go into the message, because check_value refuses only the number kinds,
    // and those have passed the UTF-8 test above.
    return error("invalid value '" + value + "' for '" + display(o) + "': " + *reason);
  }
  m.values[opt].push_back(std::move(value));
  return std::nullopt;
}

// `help [subcommand...]`: the help of the named command below the current one.
std::optional<CliParse> Parser::help_subcommand(size_t next) {
  // Starts from the current path, so "wallet help show" and "help wallet show" reach the same
  // page. A word after a command without subcommands is refused.
  std::vector<Cmd> target = path_;
  for (size_t i = next; i < args_.size(); ++i) {
    std::optional<Cmd> found;
    for (Cmd c : spec_of(target.back()).subcommands) {
      if (args_[i] == spec_of(c).name) found = c;
    }
    if (!found) return error("unrecognized subcommand '" + lossy(args_[i]) + "'");
    target.push_back(*found);
  }
  return show_help(target);
}

CliParse Parser::run() {
  std::optional<size_t> pending;  // option index waiting for its value
  bool escaped = false;
  auto begin_cmd = [&](Cmd c) {
    path_.push_back(c);
    size_t n = spec_of(c).options.size();
    matched_.push_back(Matched{c, std::vector<std::vector<std::string>>(n), std::vector<bool>(n)});
  };
  // The root is not entered through begin_cmd, so its lists get their size here; the loop indexes
  // them without a bounds check.
  matched_[0].values.resize(std::size(kRootOptions));
  matched_[0].seen.resize(std::size(kRootOptions));

  for (size_t i = 1; i < args_.size(); ++i) {
    const std::string& arg = args_[i];
    CmdSpec cmd_spec = spec_of(path_.back());
    auto value_missing = [&](size_t opt) {
      return error("a value is required for '" + display(cmd_spec.options[opt]) + "' but none was supplied");
    };
    // A lone "-" and an empty argument count as plain words, so either can be an option's value.
    bool looks_like_option = !escaped && arg.size() > 1 && arg[0] == '-';
    // A value that starts with a dash has to be attached: "--tcp-port=-1" reaches the range check,
    // while in "--tcp-port -1" the "-1" is read as short flags and refused.
    if (pending && !looks_like_option) {
      size_t opt = *pending;
      pending.reset();
      if (auto e = take(opt, arg)) return *e;
      continue;
    }
    if (escaped || !looks_like_option) {
      // After "--" even a subcommand name is an unexpected argument, as no command takes
      // positional ones.
      if (!escaped && !cmd_spec.subcommands.empty()) {
        // The result can be dereferenced at once, since help_subcommand returns either a help page
        // or an error on each path.
        if (arg == "help") return *help_subcommand(i + 1);
        std::optional<Cmd> found;
        for (Cmd c : cmd_spec.subcommands) {
          if (arg == spec_of(c).name) found = c;
        }
        if (!found) return error("unrecognized subcommand '" + lossy(arg) + "'");
        begin_cmd(*found);
        continue;
      }
      return error("unexpected argument '" + lossy(arg) + "' found");
    }
    if (arg == "--") {
      if (pending) return value_missing(*pending);
      escaped = true;
      continue;
    }
    if (arg[1] != '-') {
      // A cluster of short flags: only -h everywhere and -V at the root.
      for (size_t k = 1; k < arg.size(); ++k) {
        char c = arg[k];
        bool known = c == 'h' || (c == 'V' && path_.back() == Cmd::kRoot);
        // An unknown flag is reported ahead of a missing value, the same order as for long options
        // below. The first letter already settles the cluster: "-hV" shows help.
        if (!known) return error("unexpected argument '-" + lossy(std::string(1, c)) + "' found");
        if (pending) return value_missing(*pending);
        if (c == 'h') return show_help(path_);
        CliParse p;
        p.out = "kovra-daemon " + std::string(kVersion) + "\n";
        return p;
      }
      continue;
    }
    std::string_view body = std::string_view(arg).substr(2);
    std::optional<std::string> attached;
    // Splits at the first "=", so "--public-host=a=b" has the value "a=b". "--log-level=" attaches
    // an empty value, which differs from attaching none.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      attached = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    std::optional<size_t> opt;
    for (size_t k = 0; k < cmd_spec.options.size(); ++k) {
      if (cmd_spec.options[k].name == body) opt = k;
    }
    bool is_help = body == "help";
    bool is_version = body == "version" && path_.back() == Cmd::kRoot;
    if (!opt && !is_help && !is_version) return error("unexpected argument '--" + lossy(body) + "' found");
    if (pending) return value_missing(*pending);
    if (is_help || is_version) {
      if (attached) {
        return error("unexpected value '" + lossy(*attached) + "' for '--" + std::string(body) +
                     "' found; no more were expected");
      }
      if (is_help) return show_help(path_);
      CliParse p;
      p.out = "kovra-daemon " + std::string(kVersion) + "\n";
      return p;
    }
    const OptSpec& o = cmd_spec.options[*opt];
    Matched& m = matched_.back();
    // Tests seen rather than values, so it is the name that counts as a use, whatever value comes
    // with it.
    if (m.seen[*opt] && o.mult == Mult::kOnce) {
      return error("the argument '" + display(o) + "' cannot be used multiple times");
    }
    m.seen[*opt] = true;
    if (o.kind == Kind::kFlag) {
      if (attached) {
        return error("unexpected value '" + lossy(*attached) + "' for '" + display(o) +
                     "' found; no more were expected");
      }
      // Flags have no text of their own; the entry only makes the list non-empty, which is what
      // build() looks at.
      m.values[*opt].push_back("true");
      continue;
    }
    if (attached) {
      if (auto e = take(*opt, *attached)) return *e;
    } else {
      pending = opt;
    }
  }
  if (pending) {
    return error("a value is required for '" + display(spec_of(path_.back()).options[*pending]) +
                 "' but none was supplied");
  }
  // "wallet" alone is incomplete, so its help goes to the error text with status 2. The root
  // without a subcommand is a full command line and goes on to build().
  if (path_.back() == Cmd::kWallet) {
    CliParse p;
    p.exit_status = 2;
    p.err = help(path_);
    return p;
  }
  std::string missing;
  for (const OptSpec& o : spec_of(path_.back()).options) {
    // The position comes from the element's address, which works because both spans cover the same
    // constant table.
    size_t k = static_cast<size_t>(&o - spec_of(path_.back()).options.data());
    if (o.required && !matched_.back().seen[k]) missing += "  " + display(o) + "\n";
  }
  if (!missing.empty()) {
    // Drops the last line feed, as error() adds its own blank line before the usage.
    missing.pop_back();
    return error("the following required arguments were not provided:\n" + missing);
  }
  CliParse p;
  p.cli = build();
  return p;
}

Cli Parser::build() const {
  Cli cli;
  const Matched& root = matched_[0];
  // The pointer refers to text held in matched_; null means the option was absent, and the helpers
  // below then leave the field untouched.
  auto once = [&](const Matched& m, size_t k) -> const std::string* {
    return m.values[k].empty() ? nullptr : &m.values[k].back();
  };
  auto u16 = [&](size_t k, uint16_t& f) {
    if (auto v = once(root, k)) f = static_cast<uint16_t>(number(*v, Kind::kU16));
  };
  auto u32 = [&](const Matched& m, size_t k, uint32_t& f) {
    if (auto v = once(m, k)) f = static_cast<uint32_t>(number(*v, Kind::kU32));
  };
  auto u64 = [&](size_t k, uint64_t& f) {
    if (auto v = once(root, k)) f = number(*v, Kind::kU64);
  };
  auto text = [&](const Matched& m, size_t k, std::string& f) {
    if (auto v = once(m, k)) f = *v;
  };
  auto opt_text = [&](size_t k, std::optional<std::string>& f) {
    if (auto v = once(root, k)) f = *v;
  };
  auto flag = [&](const Matched& m, size_t k) { return !m.values[k].empty(); };

  // Three entries are the root, wallet and one wallet subcommand. Two cannot get here, because
  // run() stops at a bare "wallet".
  if (matched_.size() == 3) {
    const Matched& m = matched_[2];
    switch (m.cmd) {
      case Cmd::kExport: {
        WalletExportArgs a;
        // back() has an element: run() refused the line if this required option was missing or
        // still waiting for its value.
        a.out = std::filesystem::path(m.values[0].back());
        text(m, 1, a.password_env);
        u32(m, 2, a.kdf_memory_kib);
        u32(m, 3, a.kdf_iterations);
        u32(m, 4, a.kdf_parallelism);
        cli.command = CliCommand{a};
        break;
      }
      case Cmd::kImport: {
        WalletImportArgs a;
        a.in_path = std::filesystem::path(m.values[0].back());
        text(m, 1, a.password_env);
        a.force = flag(m, 2);
        cli.command = CliCommand{a};
        break;
      }
      case Cmd::kVerify: {
        WalletVerifyArgs a;
        a.in_path = std::filesystem::path(m.values[0].back());
        text(m, 1, a.password_env);
        cli.command = CliCommand{a};
        break;
      }
      default:
        cli.command = CliCommand{WalletShowArgs{}};
        break;
    }
  }
  // The numbers from here on are positions in kRootOptions, so an option inserted in the middle of
  // that table shifts each later one.
  u16(0, cli.control_port);
  u16(1, cli.telemetry_ws_port);
  u16(2, cli.tcp_port);
  u16(3, cli.webrtc_port);
  u16(4, cli.quic_port);
  cli.bootstrap_node = root.values[5];
  opt_text(6, cli.bootstrap_file);
  u64(7, cli.reconnect_seconds);
  text(root, 8, cli.log_level);
  cli.public_api = flag(root, 9);
  opt_text(10, cli.public_host);
  cli.relay_mode = flag(root, 11);
  cli.contribute = true;
  cli.nat_traversal = true;
  text(root, 14, cli.model_id);
  u32(root, 15, cli.layer_start);
  u32(root, 16, cli.layer_end);
  u64(17, cli.race_pool_size);
  u64(18, cli.race_timeout_ms);
  // Repeated options add up in order, and each is cut at its commas. Pieces are neither trimmed
  // nor dropped when empty: "a,,b" gives "a", "" and "b".
  for (const std::string& v : root.values[19]) {
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      cli.ice_servers.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  opt_text(20, cli.ice_provider_url);
  return cli;
}

}  // namespace

CliParse parse_cli(std::span<const std::string> args) { return Parser(args).run(); }

// Returns only when there is a record to run with. Otherwise it writes the collected text to its
// streams and ends the process with the parser's status.
Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  CliParse p = parse_cli(args);
  if (p.cli) return std::move(*p.cli);
  std::fputs(p.out.c_str(), stdout);
  std::fputs(p.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(p.exit_status);
}

// Reads by the unsigned rule instead of the command line's signed one, so 70000 is "too large to
// fit" here, not "not in 0..=65535". out is written only on success.
std::optional<std::string> parse_u16_text(std::string_view text, uint16_t& out) {
  uint64_t v = 0;
  if (auto e = parse_u64(text, v)) return e;
  if (v > 65535) return "number too large to fit in target type";
  out = static_cast<uint16_t>(v);
  return std::nullopt;
}

// Returns a warning for the caller to report, or nothing. A valid PORT replaces the telemetry port
// even if --telemetry-ws-port was given; an unset or invalid one leaves cli as it was.
std::optional<std::string> apply_port_override(Cli& cli, const node::EnvLookup& env) {
  std::optional<std::string> value = node::env_text(env, "PORT");
  if (!value) return std::nullopt;
  uint16_t port = 0;
  if (auto reason = parse_u16_text(*value, port)) {
    return "Ignoring invalid PORT environment variable (" + *value + "): " + *reason;
  }
  cli.telemetry_ws_port = port;
  return std::nullopt;
}

}  // namespace kovra::daemon
