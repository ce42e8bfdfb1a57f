// Fills each store, queue, channel and table that a caller or peer can fill,
// one at a time, to its cap with the largest entries it takes, and prints
// what it cost beside the figure the README's Limits table states.
//
//   fill_bench                 every row
//   fill_bench --only=pow      rows whose name holds "pow"
//   fill_bench --only=node:    only the rows through a running node
//
// Each row runs in a child process of its own, forked before any thread
// exists, so one row's heap never shows in the next. The child trims the
// heap, measures, fills, trims again and measures again: the RSS delta is
// what the system sees the node hold, the heap delta (mallinfo2: bytes in
// use, mmapped blocks included) what the allocator handed out. A row's
// figure is flagged when it is not within 1.25x of the RSS delta.
//
// A row is one small function in the table below; a bound that holds no
// store in memory (files on disk, per-connection caps) has a row that says
// where its figure is measured instead.
//
// Then each store, buffer and budget that callers fill through the control
// API is filled again through its routes on a running kovra-daemon
// (route_fill.h): the node's RSS growth once it has settled after each
// round (for heads, bodies and replies, while their connections are held or
// at the node's peak) is the figure a user sees, request path, decoded
// bodies and the node's own heap trims included. Those rows are what the
// README states.

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/admin_api_keys.h"
#include "api/app_state.h"
#include "api/browser_layer_session.h"
#include "api/generation/scout_drafts.h"
#include "api/generation/work_broadcast.h"
#include "api/metrics_handlers.h"
#include "api/node_registry.h"
#include "api/scout_penalty_routes.h"
#include "api/scout_records.h"
#include "api/text_bounds.h"
#include "api/work_stores.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/white_space.h"
#include "inference/work_validation.h"
#include "network/private_mesh.h"
#include "network/reputation_store.h"
#include "node/pow.h"
#include "runtime/bounded_channel.h"
#include "wire/caller_texts.h"
#include "process_memory.h"
#include "route_fill.h"

namespace {

using namespace kovra;
namespace asio = boost::asio;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr u128 kNow = 1800000000000;

// What a fill leaves: the filled store, kept alive while the child
// measures, and a line on what went in.
struct Filled {
  std::shared_ptr<void> held;
  std::string note;
  // For a reply row: the size of the reply body, measured instead of memory.
  std::optional<size_t> reply_bytes;
};

struct Row {
  const char* name;
  const char* cap;
  // The README's figure in MiB; 0 when it states none.
  double readme_mib;
  std::function<Filled()> fill;
};

template <typename T>
std::shared_ptr<void> keep(T value) {
  return std::make_shared<T>(std::move(value));
}

// A text of exactly `n` bytes, distinct per `i`.
std::string text(size_t n, size_t i, char fill = 'x') {
  std::string s = std::to_string(i) + "-";
  s.resize(n, fill);
  return s;
}

// The largest draft a scout may send, as its route splits it: 8,192 words of
// 31 bytes (each on the heap, the longest words that still fit the 256 KiB),
// one space between.
std::string maximal_draft_text() {
  std::string t;
  for (size_t i = 0; i < inference::kMaxDraftTokens; ++i) {
    if (i > 0) t += ' ';
    t += text(31, i, 'w');
  }
  return t;
}

wire::WorkResponse maximal_draft(size_t i, const std::string& draft_text) {
  const std::vector<std::string_view> words = split_white_space(draft_text);
  return wire::WorkResponse{text(api::kMaxIdTextBytes, i), text(api::kMaxIdTextBytes, i, 's'),
                            std::vector<std::string>(words.begin(), words.end()), 0.0f, kNow};
}

template <typename T>
T run(asio::io_context& ioc, asio::awaitable<T> task) {
  auto done = asio::co_spawn(ioc, std::move(task), asio::use_future);
  ioc.restart();
  ioc.run();
  return done.get();
}

// --- the rows ---------------------------------------------------------------

Filled fill_drafts() {
  const std::string t = maximal_draft_text();
  api::DraftResultStore store;
  for (size_t i = 0; i < 2 * api::DraftResultStore::kDefaultMaxEntries; ++i) {
    wire::WorkResponse r = maximal_draft(i, t);
    const std::string id = r.request_id;
    store.insert(id, std::move(r));
  }
  const std::string note = std::to_string(store.size()) + " maximal drafts, counted " +
                           std::to_string(store.bytes() >> 20) + " MiB";
  return {keep(std::move(store)), note};
}

Filled fill_work_responses() {
  const std::string t = maximal_draft_text();
  api::WorkResultQueue queue;
  for (size_t i = 0; i < 2048; ++i) queue.push(maximal_draft(i, t), 2048);
  const std::string note = std::to_string(queue.size()) + " maximal drafts, counted " +
                           std::to_string(queue.bytes() >> 20) + " MiB";
  return {keep(std::move(queue)), note};
}

// The channel from the draft routes to the chat completion that waits: full
// when no completion waits, each draft with its most token ids.
Filled fill_draft_channel() {
  auto [tx, rx] = runtime::make_bounded_channel<inference::ScoutDraft>(api::kDraftChannelCapacity);
  std::string digits;
  for (size_t i = 0; i < inference::kMaxDraftTokens; ++i) digits += (i ? " " : "") + std::to_string(i);
  const std::vector<std::string_view> words = split_white_space(digits);
  size_t sent = 0;
  for (size_t i = 0; i < 2 * api::kDraftChannelCapacity; ++i) {
    inference::ScoutDraft d{text(api::kMaxIdTextBytes, i), text(api::kMaxIdTextBytes, i, 's'),
                            inference::parse_draft_token_ids(words), kNow, 0};
    d.token_ids.shrink_to_fit();
    if (tx.try_send(std::move(d)).ok()) ++sent;
  }
  struct Both {
    runtime::ChannelSender<inference::ScoutDraft> tx;
    runtime::ChannelReceiver<inference::ScoutDraft> rx;
  };
  return {keep(Both{std::move(tx), std::move(rx)}), std::to_string(sent) + " drafts of 8,192 token ids"};
}

// The three above at once, through the route: what scouts' maximal drafts
// make the node hold when nobody takes them.
Filled fill_draft_route() {
  const std::string t = maximal_draft_text();
  auto state = std::make_shared<api::AppState>(
      api::make_app_state((std::filesystem::temp_directory_path() / "fill_bench_reputation.json").string()));
  asio::io_context ioc;
  for (size_t i = 0; i < 2 * api::DraftResultStore::kDefaultMaxEntries; ++i) {
    wire::DraftResultSubmission s{text(api::kMaxIdTextBytes, i), text(api::kMaxIdTextBytes, 0, 's'), t, std::nullopt,
                                  std::nullopt};
    run(ioc, inference::deliver_scout_draft(*state, std::move(s)));
  }
  return {state, "2,048 maximal drafts through POST \"/submit-draft\""};
}

Filled fill_work_queue() {
  auto state = std::make_shared<api::AppState>(
      api::make_app_state((std::filesystem::temp_directory_path() / "fill_bench_reputation.json").string()));
  asio::io_context ioc;
  for (size_t i = 0; i < 2 * inference::kWorkQueueKept; ++i) {
    wire::WorkRequest w;
    w.request_id = text(api::kMaxIdTextBytes, i);
    w.prompt_context = text(inference::kMaxPromptContextBytes, i, 'p');
    w.min_tokens = 1;
    run(ioc, inference::keep_in_work_queue(*state, std::move(w)));
  }
  return {state, "requests of 16,000-byte prompts"};
}

wire::NodeSummary maximal_node(size_t i) {
  wire::NodeSummary n;
  n.node_pubkey = text(64, i, 'k');
  n.role = text(64, i, 'r');
  n.queue_depth = UINT64_MAX;
  n.node_latency_ms = UINT64_MAX;
  n.uptime_seconds = UINT64_MAX;
  n.last_report_ms = kNow;
  return n;
}

Filled fill_registry() {
  api::NodeRegistry registry;
  for (size_t i = 0; i < api::kNodeRegistryCapacity + 100; ++i) registry.upsert(maximal_node(i));
  return {keep(std::move(registry)), std::to_string(api::kNodeRegistryCapacity) + " entries, 64-char keys and roles"};
}

template <typename Handler>
size_t reply_size(const api::AppState& state, Handler handler) {
  asio::io_context ioc;
  return run(ioc, [&]() -> asio::awaitable<size_t> {
    api::http::RequestMessage message;
    api::http::Request request{message, "/", ""};
    api::http::Reply reply = co_await handler(state, request);
    co_return reply.response().body().size();
  }());
}

Filled summary_reply() {
  api::AppState state = api::make_app_state((std::filesystem::temp_directory_path() / "fill_bench_rep.json").string());
  {
    asio::io_context ioc;
    run(ioc, [&]() -> asio::awaitable<void> {
      auto registry = co_await state.node_registry->lock();
      for (size_t i = 0; i < api::kNodeRegistryCapacity; ++i) registry->upsert(maximal_node(i));
    }());
  }
  const size_t n = reply_size(state, api::metrics_summary_handler);
  return {nullptr, "the full registry", n};
}

wire::ScoutPenaltyUpdate maximal_outcome(size_t i, bool accepted) {
  wire::ScoutPenaltyUpdate u;
  u.peer_id = text(api::kMaxIdTextBytes, i);
  u.accepted = accepted;
  u.latency_ms = UINT64_MAX;
  u.reason = text(api::kMaxFreeTextBytes, i, 'r');
  return u;
}

api::ScoutMap full_scout_records() {
  api::ScoutMap scouts;
  for (size_t i = 0; i < api::kMaxScoutRecords + 100; ++i) {
    // Ten outcomes fill a record's history; the last, a failure, keeps its
    // reason.
    for (int k = 0; k < 10; ++k) api::record_scout_outcome(scouts, maximal_outcome(i, k < 9), 0, kNow);
  }
  return scouts;
}

Filled fill_scout_records() {
  api::ScoutMap scouts = full_scout_records();
  return {keep(std::move(scouts)), "128-byte ids, 512-byte reasons, 10 outcomes each"};
}

Filled scout_reply() {
  api::AppState state = api::make_app_state((std::filesystem::temp_directory_path() / "fill_bench_rep.json").string());
  {
    asio::io_context ioc;
    run(ioc, [&]() -> asio::awaitable<void> {
      auto scouts = co_await state.scouts->lock();
      *scouts = full_scout_records();
    }());
  }
  return {nullptr, "the full scout records", reply_size(state, api::scout_penalty_list_handler)};
}

Filled fill_pow_challenges() {
  node::PowState pow;
  for (size_t i = 0; i < node::PowState::kMaxChallenges + 100; ++i) {
    pow.issue_challenge(text(api::kMaxIdTextBytes, i), 2, 60000, true, kNow);
  }
  const std::string note = std::to_string(pow.open_challenges()) + " open, 128-byte ids";
  return {keep(std::move(pow)), note};
}

// Each verification needs a solved challenge: the nonces are found on a
// few threads first (difficulty 12, some 4,096 digests each), then the
// solutions are checked in.
Filled fill_pow_verifications() {
  const size_t n = node::PowState::kMaxVerified;
  node::PowState pow;
  std::vector<node::PowChallenge> issued;
  issued.reserve(n);
  for (size_t i = 0; i < n; ++i) issued.push_back(pow.issue_challenge(text(api::kMaxIdTextBytes, i), 2, 600000, false, kNow));
  std::vector<uint64_t> nonces(n);
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) {
        const std::vector<uint8_t> bytes = hex_decode(issued[i].challenge_bytes_hex).value();
        uint64_t nonce = 0;
        while (node::leading_zero_bits(node::pow_digest(bytes, nonce)) < issued[i].difficulty) ++nonce;
        nonces[i] = nonce;
      }
    });
  }
  for (auto& t : workers) t.join();
  for (size_t i = 0; i < n; ++i) {
    const std::vector<uint8_t> bytes = hex_decode(issued[i].challenge_bytes_hex).value();
    pow.verify_solution(text(api::kMaxIdTextBytes, i), nonces[i], hex_encode(node::pow_digest(bytes, nonces[i])),
                        kNow + 1);
  }
  issued = {};
  const std::string note = std::to_string(pow.verified_clients()) + " verified, " +
                           std::to_string(pow.open_challenges()) + " open";
  return {keep(std::move(pow)), note};
}

Filled fill_browser_sessions() {
  api::BrowserSessionMap sessions;
  for (size_t i = 0; i < api::kMaxBrowserSessions + 100; ++i) {
    api::BrowserLayerSession s;
    s.session_id = api::new_uuid_v4();
    s.model_id = text(api::kMaxNameTextBytes, i, 'm');
    s.profile.supports_webgpu = true;
    s.profile.webgpu_vendor = text(api::kMaxNameTextBytes, i, 'v');
    s.profile.user_agent = text(api::kMaxFreeTextBytes, i, 'u');
    s.profile.max_buffer_size_mb = 1;
    s.profile.max_storage_buffers_per_stage = 1;
    s.expires_at_ms = kNow + api::BrowserLayerSession::kLifetimeMs + i;
    api::insert_browser_session(sessions, std::move(s), kNow);
  }
  return {keep(std::move(sessions)), "256-byte model ids and vendors, 512-byte user agents"};
}

Filled fill_reputation() {
  // The store keeps an index into itself, so it stays where it is built.
  auto store = std::make_shared<network::ReputationStore>();
  for (size_t i = 0; i < network::ReputationStore::kDefaultMaxEntries + 100; ++i) {
    store->update(text(api::kMaxIdTextBytes, i)).last_updated_ms = kNow + i;
  }
  return {store, "128-byte keys (the store alone, no save running)"};
}

// Signers of the nonce table, each with a 64-char key, past the cap.
Filled fill_nonce_table() {
  api::NonceTable table;
  for (size_t i = 0; i < api::NonceTable::kDefaultCapacity + 100; ++i) {
    table.check_and_record(text(64, i, 'f'), 1, kNow, kNow);
  }
  return {keep(std::move(table)), "131,072 signers of 64-char keys"};
}

// The addresses of peers to dial again, each as long as a DNS name allows.
Filled fill_known_peers() {
  std::vector<std::string> list;
  for (size_t i = 0; i < 1024 + 100; ++i) {
    list.push_back("/dns4/" + text(253, i, 'd') + "/tcp/65535/wss/p2p/" + text(52, i, 'P'));
    if (list.size() > 1024) list.erase(list.begin());
  }
  return {keep(std::move(list)), "1,024 addresses of some 330 bytes"};
}

// Every group full of the longest members and labels the routes let in.
Filled fill_private_mesh() {
  network::PrivateMeshRegistry mesh;
  for (size_t g = 0; g < 256; ++g) {
    for (size_t m = 0; m < 128; ++m) {
      mesh.register_node(text(64, g, 'g'), text(wire::kMaxMeshMemberBytes, m), text(wire::kMaxMeshLabelBytes, g, 'l'),
                         kNow);
    }
  }
  return {keep(std::move(mesh)), "256 groups of 128 128-byte members, 256-byte labels"};
}

Filled fill_api_keys() {
  std::unordered_set<std::string> keys;
  for (size_t i = 0; i < api::kMaxApiKeys; ++i) keys.insert(text(wire::kMaxApiKeyBytes, i, 'a'));
  return {keep(std::move(keys)), "4,096 keys of 256 bytes"};
}

Filled measured_elsewhere(const char* what) { return {nullptr, what}; }

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"drafts kept for GET /pop-result", "1,024 / 32 MiB", 32, fill_drafts},
      {"work responses kept", "2,048 / 64 MiB", 64, fill_work_responses},
      {"draft channel", "64", 2.5, fill_draft_channel},
      {"draft route (the three above)", "", 98.5, fill_draft_route},
      {"work queue", "1,024", 19, fill_work_queue},
      {"node registry", "10,000", 6.5, fill_registry},
      {"GET /metrics/summary reply", "10,000", 3.0, summary_reply},
      {"scout records", "4,096", 4.5, fill_scout_records},
      {"GET /scout/penalty reply", "4,096", 3.1, scout_reply},
      {"pow challenges", "16,384", 7.5, fill_pow_challenges},
      {"pow verifications", "16,384", 9.5, fill_pow_verifications},
      {"browser sessions", "4,096", 6.5, fill_browser_sessions},
      {"node reputation", "65,536", 20, fill_reputation},
      {"nonce table of the signed routes", "131,072", 14.2, fill_nonce_table},
      {"known peers", "1,024", 0, fill_known_peers},
      {"private mesh", "256 x 128", 16.3, fill_private_mesh},
      {"admin API keys", "4,096", 2.4, fill_api_keys},
      {"metric rows (SQLite, disk)", "100,999", 0,
       [] { return measured_elsewhere("on disk: see bench/metrics"); }},
      {"telemetry / WebSocket connections", "", 0,
       [] { return measured_elsewhere("bounded by the connection caps: see the README"); }},
      {"HTTP read buffers", "1,024 x 64 KiB", 0,
       [] { return measured_elsewhere("bounded per connection: see the README"); }},
  };
  return table;
}

// --- measuring --------------------------------------------------------------

struct Usage {
  long rss = 0;
  long heap = 0;
};

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer build has its own allocator and shadow memory, so its RSS says
// little: there the heap is each block the program asks for, counted as the
// release allocator would take it, and the RSS column repeats that figure.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t), void (*)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
std::atomic<long> g_blocks{0};
void on_malloc(const volatile void*, size_t n) { g_blocks += static_cast<long>(api::heap_block_bytes(n)); }
void on_free(const volatile void* p) {
  g_blocks -= static_cast<long>(api::heap_block_bytes(__sanitizer_get_allocated_size(p)));
}
Usage usage() {
  static const bool hooked = (__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free), true);
  (void)hooked;
  return {g_blocks.load(), g_blocks.load()};
}
constexpr const char* kHeapNote = "sanitizer build: heap modelled, not RSS; rerun in release";
#else
Usage usage() {
  malloc_trim(0);
  Usage u;
  u.rss = static_cast<long>(kovra::bench::resident_bytes());
  struct mallinfo2 m = mallinfo2();
  u.heap = static_cast<long>(m.uordblks + m.hblkhd);
  return u;
}
constexpr const char* kHeapNote = "release build: RSS delta after a heap trim";
#endif

struct Measured {
  long rss = 0;
  long heap = 0;
  long reply = -1;
  char note[200] = {};
};

// Runs one row in a child and reads back what it measured.
std::optional<Measured> measure(const Row& row) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Measured out;
    const Usage before = usage();
    Filled filled = row.fill();
    const Usage after = usage();
    out.rss = after.rss - before.rss;
    out.heap = after.heap - before.heap;
    out.reply = filled.reply_bytes ? static_cast<long>(*filled.reply_bytes) : -1;
    std::snprintf(out.note, sizeof(out.note), "%s", filled.note.c_str());
    const ssize_t written = write(fds[1], &out, sizeof(out));
    _exit(written == sizeof(out) ? 0 : 1);
  }
  close(fds[1]);
  Measured got;
  const ssize_t n = read(fds[0], &got, sizeof(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n != sizeof(got) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  // The draft route warns once per draft past the channel: the table is
  // what this prints.
  kovra::log::set_sink([](std::string_view) {});
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--only=")) only = a.substr(7);
  }
  std::printf("%s\n", kHeapNote);
  std::printf("%-36s %-16s %9s %11s %11s %7s  %s\n", "store", "cap", "README", "measured", "heap", "ratio",
              "what went in");
  double sum_figures = 0, sum_measured = 0;
  int flagged = 0;
  for (const Row& row : rows()) {
    if (!only.empty() && std::string_view(row.name).find(only) == std::string_view::npos) continue;
    std::optional<Measured> m = measure(row);
    if (!m) {
      std::printf("%-36s %-16s  (the fill failed)\n", row.name, row.cap);
      ++flagged;
      continue;
    }
    const bool is_reply = m->reply >= 0;
    const double measured = (is_reply ? m->reply : m->rss) / kMiB;
    const double ratio = row.readme_mib > 0 && measured > 0 ? row.readme_mib / measured : 0;
    const bool off = row.readme_mib > 0 && (ratio > 1.25 || ratio < 1 / 1.25);
    if (off) ++flagged;
    char figure[32] = "-";
    if (row.readme_mib > 0) std::snprintf(figure, sizeof(figure), "%.1f MiB", row.readme_mib);
    char heap[32] = "-";
    if (!is_reply) std::snprintf(heap, sizeof(heap), "%.1f MiB", m->heap / kMiB);
    std::printf("%-36s %-16s %9s %7.2f MiB %11s %7s  %s%s%s\n", row.name, row.cap, figure, measured, heap,
                ratio > 0 ? (std::to_string(ratio).substr(0, 4) + "x").c_str() : "-", m->note,
                is_reply ? " (reply body)" : "", off ? "  <-- NOT WITHIN 1.25x" : "");
    // The sum of what callers can fill: each store once (not the route row
    // that fills three of them, nor reply bodies, which are transient).
    if (!is_reply && std::string_view(row.name).find("route") == std::string_view::npos) {
      sum_figures += row.readme_mib;
      sum_measured += measured;
    }
    std::fflush(stdout);
  }
  std::printf("\nsum of the stores above: README figures %.0f MiB, measured %.0f MiB\n", sum_figures, sum_measured);
  std::printf("\nthrough the routes of a running kovra-daemon (its RSS growth once it has settled after each round;"
              " a held row while its connections are held, a peak row its peak):\n");
  double node_figures = 0, node_measured = 0;
  for (const kovra::bench::RouteRow& row : kovra::bench::route_rows()) {
    if (!only.empty() && std::string_view(row.name).find(only) == std::string_view::npos) continue;
    std::string note;
    const std::vector<long> grown = kovra::bench::measure_through_routes(row, note);
    if (grown.empty()) {
      std::printf("%-36s %-16s  (the node did not start)\n", row.name, row.cap);
      ++flagged;
      continue;
    }
    const double measured = grown.back() / kMiB;
    const double ratio = row.readme_mib > 0 && measured > 0 ? row.readme_mib / measured : 0;
    const bool off = row.readme_mib > 0 && (ratio > 1.25 || ratio < 1 / 1.25);
    if (off) ++flagged;
    std::string rounds;
    for (size_t r = 0; r < grown.size(); ++r) {
      char one[48];
      std::snprintf(one, sizeof(one), "%sround %zu +%.1f MiB", r ? ", " : "", r + 1, grown[r] / kMiB);
      rounds += one;
    }
    // What stays held at once; a peak passes. (The registry's row also
    // holds its keys' reputation records and nonces, counted again in
    // their own rows.)
    if (!row.peak) {
      node_figures += row.readme_mib;
      node_measured += measured;
    }
    std::printf("%-36s %-16s %5.1f MiB %7.2f MiB %11s %7s  %s (%s)%s\n", row.name, row.cap, row.readme_mib, measured,
                "-", ratio > 0 ? (std::to_string(ratio).substr(0, 4) + "x").c_str() : "-", note.c_str(),
                rounds.c_str(), off ? "  <-- NOT WITHIN 1.25x" : "");
    std::fflush(stdout);
  }
  if (node_figures > 0) {
    std::printf("\nsum of the node rows held (peaks apart): README figures %.0f MiB, measured %.0f MiB\n", node_figures,
                node_measured);
  }
  std::printf("%d row(s) flagged\n", flagged);
  return flagged == 0 ? 0 : 1;
}
