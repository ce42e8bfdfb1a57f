/*
 * Checks the command-line parser by comparing what it returns for given argument lists: field
 * values, report texts and exit statuses. The helper parse puts a program path in front of a list
 * and calls parse_cli; parse_ok builds on it for lists that must succeed and hands back the Cli
 * itself. Lists that end in help, a version or a usage error go through parse, so that the text
 * and the status can be compared too. This works inside one test process because parse_cli neither
 * prints nor exits. The last test takes a parsed Cli further and applies PORT to it from a table,
 * leaving the real environment out of play.
 */
#include "main/cli.h"

#include <gtest/gtest.h>

#include <map>

#include "core/env_lookup.h"

namespace kovra::daemon {
namespace cli_test {

// The list is taken by value because the program path has to be put in front of it. Usage lines
// then name kovra-daemon, the last part of that path.
CliParse parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/kovra-daemon");
  return parse_cli(args);
}

// The expectations here do not stop the test, so a failed parse still returns a default Cli
// instead of reading an empty optional. The test is marked as failed all the same, with the usage
// report in its message.
Cli parse_ok(std::vector<std::string> args) {
  CliParse p = parse(args);
  EXPECT_TRUE(p.cli.has_value()) << p.err;
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out, "");
  return p.cli.value_or(Cli{});
}

// The values are spelt out rather than compared with Cli{}, so that changing a default in the
// struct fails here.
TEST(Cli, NoArgumentsGiveEveryDefault) {
  Cli c = parse_ok({});
  EXPECT_FALSE(c.command.has_value());
  EXPECT_EQ(c.control_port, 9091);
  EXPECT_EQ(c.telemetry_ws_port, 9093);
  EXPECT_EQ(c.tcp_port, 4001);
  EXPECT_EQ(c.webrtc_port, 9090);
  EXPECT_EQ(c.quic_port, 9092);
  EXPECT_TRUE(c.bootstrap_node.empty());
  EXPECT_FALSE(c.bootstrap_file.has_value());
  EXPECT_EQ(c.reconnect_seconds, 20u);
  EXPECT_EQ(c.log_level, "info");
  EXPECT_FALSE(c.public_api);
  EXPECT_FALSE(c.public_host.has_value());
  EXPECT_FALSE(c.relay_mode);
  EXPECT_TRUE(c.contribute);
  EXPECT_TRUE(c.nat_traversal);
  EXPECT_EQ(c.model_id, "default-model");
  EXPECT_EQ(c.layer_start, 0u);
  EXPECT_EQ(c.layer_end, 0u);
  EXPECT_EQ(c.race_pool_size, 3u);
  EXPECT_EQ(c.race_timeout_ms, 3000u);
  EXPECT_TRUE(c.ice_servers.empty());
  EXPECT_FALSE(c.ice_provider_url.has_value());
}

TEST(Cli, EveryOptionIsRead) {
  // Both spellings, "--name value" and "--name=value", are mixed on purpose. A leading plus is
  // accepted ("+3" gives 3), and the largest values of the 16-bit and 64-bit fields are included.
  // The parser checks each value alone: a layer_end of 2 below a layer_start of 5 passes, and so
  // does a reconnect period of 0, which is refused only when the node starts.
  Cli c = parse_ok({"--control-port", "1", "--telemetry-ws-port=2", "--tcp-port", "+3", "--webrtc-port", "4",
                    "--quic-port", "65535", "--bootstrap-node", "x", "--bootstrap-node", "y,z", "--bootstrap-file",
                    "peers.txt", "--reconnect-seconds", "0", "--log-level", "debug", "--public-api",
                    "--public-host", "example.org", "--relay-mode", "--contribute", "--nat-traversal",
                    "--model-id", "m", "--layer-start", "5", "--layer-end", "2", "--race-pool-size", "0",
                    "--race-timeout-ms", "18446744073709551615", "--ice-servers", "a,b", "--ice-servers", "c",
                    "--ice-provider-url", "https://ice"});
  EXPECT_EQ(c.control_port, 1);
  EXPECT_EQ(c.telemetry_ws_port, 2);
  EXPECT_EQ(c.tcp_port, 3);
  EXPECT_EQ(c.webrtc_port, 4);
  EXPECT_EQ(c.quic_port, 65535);
  // A repeated --bootstrap-node adds one entry each time and keeps commas, so "y,z" stays one
  // string.
  EXPECT_EQ(c.bootstrap_node, (std::vector<std::string>{"x", "y,z"}));
  EXPECT_EQ(c.bootstrap_file, "peers.txt");
  EXPECT_EQ(c.reconnect_seconds, 0u);
  EXPECT_EQ(c.log_level, "debug");
  EXPECT_TRUE(c.public_api);
  EXPECT_EQ(c.public_host, "example.org");
  EXPECT_TRUE(c.relay_mode);
  // These two are already true by default, so the lines show that the flags are accepted, not that
  // they change anything.
  EXPECT_TRUE(c.contribute);
  EXPECT_TRUE(c.nat_traversal);
  EXPECT_EQ(c.model_id, "m");
  EXPECT_EQ(c.layer_start, 5u);
  EXPECT_EQ(c.layer_end, 2u);
  EXPECT_EQ(c.race_pool_size, 0u);
  EXPECT_EQ(c.race_timeout_ms, UINT64_MAX);
  // Unlike bootstrap nodes, each value is split at commas and the parts are appended in order:
  // "a,b" and then "c" give three entries.
  EXPECT_EQ(c.ice_servers, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c.ice_provider_url, "https://ice");
}

TEST(Cli, TextValuesAreVerbatim) {
  // Nothing is trimmed or dropped. The four commas in ",a,,b," make five parts, three of them
  // empty. A lone "-" counts as a value, although other words that begin with a hyphen are read as
  // options.
  Cli c = parse_ok({"--model-id=", "--public-host", " spaced ", "--ice-servers", ",a,,b,", "--log-level", "-"});
  EXPECT_EQ(c.model_id, "");
  EXPECT_EQ(c.public_host, " spaced ");
  EXPECT_EQ(c.ice_servers, (std::vector<std::string>{"", "a", "", "b", ""}));
  EXPECT_EQ(c.log_level, "-");
}

TEST(Cli, WalletCommands) {
  Cli show = parse_ok({"wallet", "show"});
  ASSERT_TRUE(show.command);
  EXPECT_TRUE(std::holds_alternative<WalletShowArgs>(show.command->wallet));

  // Node options go before the subcommand; after `wallet` they are refused, as the usage cases
  // show.
  Cli exp = parse_ok({"--control-port", "7", "wallet", "export", "--out", "b.json"});
  EXPECT_EQ(exp.control_port, 7);
  ASSERT_TRUE(exp.command);
  // The braces fill the struct in field order: out, password_env, memory, iterations, parallelism.
  // Reordering the fields of WalletExportArgs would change what this compares.
  EXPECT_EQ(std::get<WalletExportArgs>(exp.command->wallet),
            (WalletExportArgs{"b.json", "KOVRA_WALLET_PASSWORD", 65536, 3, 1}));

  // A memory cost of 0 gets through, so the parser sets no lower bound for it.
  Cli exp2 = parse_ok({"wallet", "export", "--kdf-memory-kib", "0", "--kdf-iterations=9", "--out=o",
                       "--kdf-parallelism", "4", "--password-env", "PW"});
  EXPECT_EQ(std::get<WalletExportArgs>(exp2.command->wallet), (WalletExportArgs{"o", "PW", 0, 9, 4}));

  Cli imp = parse_ok({"wallet", "import", "--in", "b.json", "--force"});
  EXPECT_EQ(std::get<WalletImportArgs>(imp.command->wallet), (WalletImportArgs{"b.json", "KOVRA_WALLET_PASSWORD", true}));
  Cli imp2 = parse_ok({"wallet", "import", "--in", "b.json"});
  EXPECT_FALSE(std::get<WalletImportArgs>(imp2.command->wallet).force);

  Cli ver = parse_ok({"wallet", "verify-backup", "--password-env", "X", "--in", "b"});
  EXPECT_EQ(std::get<WalletVerifyArgs>(ver.command->wallet), (WalletVerifyArgs{"b", "X"}));
}

TEST(Cli, PathsNeedNotBeUtf8) {
  // The byte 0xff never occurs in UTF-8. A path keeps it unchanged, while the same byte in
  // --model-id is a usage error, because that option is text.
  Cli c = parse_ok({"wallet", "import", "--in", "bad\xff.json"});
  EXPECT_EQ(std::get<WalletImportArgs>(c.command->wallet).in_path.string(), "bad\xff.json");
}

// One bad command line with the two parts of its report that vary. The usage text is that of the
// command level at which parsing stopped, so errors after `wallet export` show the export usage
// and not the root one.
struct UsageCase {
  std::vector<std::string> args;
  std::string message;  // the report's first line after "error: "
  std::string usage;
};

TEST(Cli, UsageErrorsHaveTheirTextsAndStatus) {
  const std::string root = "kovra-daemon [OPTIONS] [COMMAND]";
  // Numbers fail in two wordings: 65536 for --control-port is reported as outside 0..=65535, while
  // a bad --tcp-port gives the integer-parsing reason. How a negative value is written matters as
  // well: in "--control-port=-1" the -1 is read as the value and found out of range, but as a
  // separate word it is itself the unexpected argument. After "--" the word wallet no longer
  // selects the subcommand. An option followed by another option has no value, so "--control-port
  // --tcp-port 1" fails on the first one.
  const std::vector<UsageCase> cases = {
      {{"--control-port", "65536"}, "invalid value '65536' for '--control-port <CONTROL_PORT>': 65536 is not in 0..=65535", root},
      {{"--control-port=-1"}, "invalid value '-1' for '--control-port <CONTROL_PORT>': -1 is not in 0..=65535", root},
      {{"--control-port", "-1"}, "unexpected argument '-1' found", root},
      {{"--tcp-port", "abc"}, "invalid value 'abc' for '--tcp-port <TCP_PORT>': invalid digit found in string", root},
      {{"--tcp-port", " 1"}, "invalid value ' 1' for '--tcp-port <TCP_PORT>': invalid digit found in string", root},
      {{"--tcp-port="}, "invalid value '' for '--tcp-port <TCP_PORT>': cannot parse integer from empty string", root},
      {{"--tcp-port", "99999999999999999999"},
       "invalid value '99999999999999999999' for '--tcp-port <TCP_PORT>': number too large to fit in target type", root},
      {{"--layer-end", "4294967296"},
       "invalid value '4294967296' for '--layer-end <LAYER_END>': 4294967296 is not in 0..=4294967295", root},
      {{"--reconnect-seconds", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--reconnect-seconds <RECONNECT_SECONDS>': number too large to fit in "
       "target type", root},
      {{"--race-pool-size=-3"}, "invalid value '-3' for '--race-pool-size <RACE_POOL_SIZE>': invalid digit found in string", root},
      {{"--race-timeout-ms", "+"}, "invalid value '+' for '--race-timeout-ms <RACE_TIMEOUT_MS>': invalid digit found in string", root},
      {{"--bogus"}, "unexpected argument '--bogus' found", root},
      {{"--bogus=1"}, "unexpected argument '--bogus' found", root},
      {{"-x"}, "unexpected argument '-x' found", root},
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'", root},
      {{"--", "wallet"}, "unexpected argument 'wallet' found", root},
      {{"--control-port", "1", "--control-port", "2"}, "the argument '--control-port <CONTROL_PORT>' cannot be used multiple times", root},
      {{"--public-api", "--public-api"}, "the argument '--public-api' cannot be used multiple times", root},
      {{"--public-api=true"}, "unexpected value 'true' for '--public-api' found; no more were expected", root},
      {{"--control-port"}, "a value is required for '--control-port <CONTROL_PORT>' but none was supplied", root},
      {{"--control-port", "--tcp-port", "1"}, "a value is required for '--control-port <CONTROL_PORT>' but none was supplied", root},
      {{"--model-id", "\xff"}, "invalid UTF-8 was detected in one or more arguments", root},
      {{"wallet", "--control-port", "1"}, "unexpected argument '--control-port' found", "kovra-daemon wallet <COMMAND>"},
      {{"wallet", "burn"}, "unrecognized subcommand 'burn'", "kovra-daemon wallet <COMMAND>"},
      {{"wallet", "show", "extra"}, "unexpected argument 'extra' found", "kovra-daemon wallet show"},
      {{"wallet", "export"}, "the following required arguments were not provided:\n  --out <OUT>",
       "kovra-daemon wallet export [OPTIONS] --out <OUT>"},
      {{"wallet", "import", "--force"}, "the following required arguments were not provided:\n  --in <IN_PATH>",
       "kovra-daemon wallet import [OPTIONS] --in <IN_PATH>"},
      {{"wallet", "verify-backup"}, "the following required arguments were not provided:\n  --in <IN_PATH>",
       "kovra-daemon wallet verify-backup [OPTIONS] --in <IN_PATH>"},
      {{"wallet", "import", "--in", "a", "--force", "--force"}, "the argument '--force' cannot be used multiple times",
       "kovra-daemon wallet import [OPTIONS] --in <IN_PATH>"},
      {{"wallet", "export", "--out", "o", "--kdf-iterations", "x"},
       "invalid value 'x' for '--kdf-iterations <KDF_ITERATIONS>': invalid digit found in string",
       "kovra-daemon wallet export [OPTIONS] --out <OUT>"},
      {{"wallet", "export", "--out", "o", "-V"}, "unexpected argument '-V' found",
       "kovra-daemon wallet export [OPTIONS] --out <OUT>"},
  };
  for (const UsageCase& c : cases) {
    CliParse p = parse(c.args);
    std::string joined;
    // The arguments are joined only to name the failing row in the test output.
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_FALSE(p.cli.has_value()) << joined;
    EXPECT_EQ(p.exit_status, 2) << joined;
    EXPECT_EQ(p.out, "") << joined;
    // The whole report is compared, so a changed blank line or closing hint fails every row.
    EXPECT_EQ(p.err, "error: " + c.message + "\n\nUsage: " + c.usage + "\n\nFor more information, try '--help'.\n")
        << joined;
  }
}

TEST(Cli, HelpAndVersionGoToStandardOutput) {
  // Help can be asked for in three ways, and it also wins after a valid option has been read.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}, {"--control-port", "1", "-h"}}) {
    CliParse p = parse(args);
    EXPECT_FALSE(p.cli.has_value());
    EXPECT_EQ(p.exit_status, 0);
    EXPECT_EQ(p.err, "");
    // Searching backwards from position 0 can match only at the start, so rfind(text, 0) == 0
    // means "begins with text". The tests here use it wherever the rest of the output may vary.
    EXPECT_EQ(p.out.rfind("Kovra P2P Daemon\n\nUsage: kovra-daemon [OPTIONS] [COMMAND]\n", 0), 0u) << p.out;
    EXPECT_NE(p.out.find("      --control-port <CONTROL_PORT>\n          Port for the embedded HTTP control-plane API [default: 9091]\n"),
              std::string::npos);
    EXPECT_NE(p.out.find("      --ice-provider-url <ICE_PROVIDER_URL>\n          URL to fetch ICE/TURN servers dynamically (e.g. from Twilio or custom service)\n"),
              std::string::npos);
    EXPECT_NE(p.out.find("  wallet\n"), std::string::npos);
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}}) {
    CliParse p = parse(args);
    EXPECT_EQ(p.exit_status, 0);
    EXPECT_EQ(p.out, "kovra-daemon 0.5.0\n");
  }
  // Help for a subcommand starts directly with its usage line, without the program title. `help
  // wallet import` reaches the same kind of text by another way.
  CliParse sub = parse({"wallet", "export", "--help"});
  EXPECT_EQ(sub.exit_status, 0);
  EXPECT_EQ(sub.out.rfind("Usage: kovra-daemon wallet export [OPTIONS] --out <OUT>\n", 0), 0u) << sub.out;
  EXPECT_NE(sub.out.find("--password-env <PASSWORD_ENV>\n          [default: KOVRA_WALLET_PASSWORD]"), std::string::npos);
  CliParse via_help = parse({"help", "wallet", "import"});
  EXPECT_EQ(via_help.out.rfind("Usage: kovra-daemon wallet import [OPTIONS] --in <IN_PATH>\n", 0), 0u) << via_help.out;
  // Asking for help on an unknown command is a usage error, not a help request, hence status 2.
  CliParse bad_help = parse({"help", "nothing"});
  EXPECT_EQ(bad_help.exit_status, 2);
}

// A bare `wallet` counts as an error, with status 2 and nothing on standard output. The text is
// the help itself, so it starts with "Usage:" and has no "error: " line.
TEST(Cli, WalletWithoutCommandPrintsItsHelpAsAnError) {
  CliParse p = parse({"wallet"});
  EXPECT_EQ(p.exit_status, 2);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err.rfind("Usage: kovra-daemon wallet <COMMAND>\n", 0), 0u) << p.err;
  EXPECT_NE(p.err.find("  verify-backup\n"), std::string::npos);
}

TEST(Cli, ProgramNameComesFromTheFirstArgument) {
  // This calls parse_cli directly, since the parse helper would put its own program path first.
  std::vector<std::string> args = {"./build/kd", "--nope"};
  CliParse p = parse_cli(args);
  EXPECT_NE(p.err.find("Usage: kd [OPTIONS] [COMMAND]"), std::string::npos) << p.err;
}

TEST(PortOverride, ReplacesTheTelemetryPortOrExplainsWhyNot) {
  struct Case {
    std::optional<std::string> port;
    uint16_t expected;
    std::optional<std::string> line;
  };
  // Each row starts from port 7000, so a row that expects 7000 means the variable changed nothing.
  // "+8080" is a number but " 8080" is not, because spaces are not trimmed. 70000 is above the
  // 16-bit limit of 65535.
  const std::vector<Case> cases = {
      {std::nullopt, 7000, std::nullopt},
      {"8080", 8080, std::nullopt},
      {"+8080", 8080, std::nullopt},
      {"0", 0, std::nullopt},
      {" 8080", 7000, "Ignoring invalid PORT environment variable ( 8080): invalid digit found in string"},
      {"70000", 7000, "Ignoring invalid PORT environment variable (70000): number too large to fit in target type"},
      {"", 7000, "Ignoring invalid PORT environment variable (): cannot parse integer from empty string"},
      {"-1", 7000, "Ignoring invalid PORT environment variable (-1): invalid digit found in string"},
      {"80\xff", 7000, std::nullopt},  // not UTF-8: as if unset
  };
  for (const Case& c : cases) {
    // 7000 differs from the default 9093, so a port left alone can be told from one reset to its
    // default. The control port of 1 shows that PORT touches no other port than the telemetry one.
    Cli cli = parse_ok({"--telemetry-ws-port", "7000", "--control-port", "1"});
    std::map<std::string, std::string> vars;
    // An unset variable is left out of the table; an empty one is entered as "" and does produce a
    // message.
    if (c.port) vars["PORT"] = *c.port;
    EXPECT_EQ(apply_port_override(cli, env_table(vars)), c.line) << c.port.value_or("(unset)");
    EXPECT_EQ(cli.telemetry_ws_port, c.expected);
    EXPECT_EQ(cli.control_port, 1);
  }
}

}  // namespace cli_test
}  // namespace kovra::daemon
