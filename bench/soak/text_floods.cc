/*
 * Loads the node's text-taking routes with very long or ever-new strings, some far over the
 * accepted length and some right at it. Starting it adds one thread per kind of request to the
 * caller's vector and returns at once; the caller joins them after setting stop, and must keep
 * this object and the flag alive until then. Each thread has its own connection, loops through
 * paced and tallies what came back under a client name. Tallies sit behind a mutex and the listing
 * maxima are atomics, so the report can be taken during the load.
 */
#include "text_floods.h"

#include <chrono>
#include <functional>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "node/testing/independent_signer.h"
#include "soak_clients.h"

namespace kovra::bench {
namespace {

using Clock = std::chrono::steady_clock;
using kovra::testing::IndependentSigner;

// These are lengths of single text fields; the JSON around them makes each message somewhat
// longer.
constexpr std::size_t kBroadcastIdBytes = 2'000'000;
constexpr std::size_t kWsIdBytes = 15'000'000;
constexpr std::size_t kHugeMemberBytes = 2'000'000;
constexpr std::size_t kLongestMemberBytes = 128;  // what a private-mesh member may hold
constexpr std::size_t kLongestLabelBytes = 256;
constexpr std::size_t kLongestKeyBytes = 256;  // what an admin-added key may hold

// Wall-clock time, needed for the signed requests; pacing and timing use the steady clock, which a
// clock change cannot move.
uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// `i` in decimal, padded on the left with `fill` to `width` bytes.
std::string padded(uint64_t i, std::size_t width, char fill) {
  // padded(17, 128, 'q') is 126 times 'q' and then "17". A number wider than the field is returned
  // whole, never cut. The callers fill with letters, so different numbers always give different
  // texts.
  std::string n = std::to_string(i);
  return n.size() >= width ? n : std::string(width - n.size(), fill) + n;
}

// Calls `request` until stop, at most `per_second` times a second (0: as fast as answered).
void paced(const std::atomic<bool>& stop, int per_second, const std::function<void(uint64_t)>& request) {
  for (uint64_t i = 0; !stop; ++i) {
    const auto t0 = Clock::now();
    request(i);
    // Measured from the start of the request: at 50 a second the next one starts 20 ms after this
    // one did. A request that takes longer is followed at once, and the lost time is not caught
    // up. A rate above 1000 divides to 0 ms, which means no pause.
    if (per_second > 0) std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1000 / per_second));
  }
}

// One "/ws/generate" session with one message; what the node answered
// first ("error event", "tokens", "closed").
std::string ws_session(uint16_t port, const std::string& message) {
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
  boost::system::error_code ec;
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  // Each step that can fail returns its own outcome text, so the report shows how far a session
  // got before the node ended it.
  if (ec) return "no connection";
  ws.handshake("127.0.0.1", "/ws/generate", ec);
  if (ec) return "no upgrade";
  ws.text(true);
  ws.write(asio::buffer(message), ec);
  if (ec) return "closed while sending";
  beast::flat_buffer buf;
  ws.read(buf, ec);
  if (ec) return "closed";
  const std::string first = beast::buffers_to_string(buf.data());
  // Only the first message is read, and only searched for the quoted word "error"; anything else
  // the node sends counts as "answered".
  return first.find("\"error\"") != std::string::npos ? "error event" : "answered";
}

}  // namespace

void TextFloods::count(const std::string& client, const std::string& outcome) {
  // Taken by all client threads for each result, and by the report.
  std::lock_guard lock(mu_);
  ++outcomes_[client][outcome];
}

void TextFloods::start(const std::atomic<bool>& stop, std::vector<std::thread>& threads) {
  // The thread takes name, rate and callback by value, because this helper's parameters are gone
  // once it returns while the thread runs on. For the same reason the callbacks below copy status.
  const auto http_client = [&](const char* name, int per_second, std::function<std::string(HttpClient&, uint64_t)> call) {
    threads.emplace_back([this, &stop, name, per_second, call] {
      // Made inside the thread, so each client keeps a connection of its own and none is shared.
      HttpClient client(port_);
      paced(stop, per_second, [&](uint64_t i) { count(name, call(client, i)); });
    });
  };
  const auto status = [](int s) { return std::to_string(s); };

  // Work broadcasts with 2 MB request ids, plain and signed.
  http_client("broadcast 2 MB request_id", 4, [status](HttpClient& c, uint64_t i) {
    const std::string body = R"({"request_id":")" + padded(i, kBroadcastIdBytes, 'r') +
                             R"(","prompt_context":"spam","min_tokens":1})";
    return status(c.call(bhttp::verb::post, "/broadcast-work", body));
  });
  http_client("signed broadcast 2 MB request_id", 2, [status](HttpClient& c, uint64_t i) {
    // A new key for every request, so no two of them come from the same signer, and the time is
    // taken just before signing.
    const IndependentSigner key = IndependentSigner::random();
    const std::string work = R"({"request_id":")" + padded(i, kBroadcastIdBytes, 's') +
                             R"(","prompt_context":"spam","min_tokens":1})";
    return status(c.call(bhttp::verb::post, "/signed/broadcast-work", key.signed_request(work, 1, now_ms())));
  });
  // And at the bounds (a 128-byte id, a 16,000-byte prompt), which are
  // taken: the work queue fills with the largest items it can hold.
  http_client("broadcast at the bounds", 50, [status](HttpClient& c, uint64_t i) {
    const std::string body = R"({"request_id":")" + padded(i, 128, 'q') + R"(","prompt_context":")" +
                             std::string(16000, 'p') + R"(","min_tokens":1})";
    return status(c.call(bhttp::verb::post, "/broadcast-work", body));
  });
  // 15 MB request ids on the generation WebSocket.
  threads.emplace_back([this, &stop] {
    // One session at a time: a session that lasts longer than a second lowers the rate and does
    // not overlap the next.
    paced(stop, 1, [&](uint64_t i) {
      count("ws 15 MB request_id",
            ws_session(port_, R"({"request_id":")" + padded(i, kWsIdBytes, 'w') + R"(","prompt":"hi"})"));
    });
  });

  // Private mesh: new groups and new members of the longest text taken, as
  // fast as answered, and 2 MB members.
  http_client("private-mesh register (new key, 128-byte member)", 0, [status](HttpClient& c, uint64_t i) {
    // The key repeats after 100,000 requests but the member does not: request 100,000 comes back
    // to "key-0" with a new member, so existing groups then grow.
    const std::string body = R"({"api_key":"key-)" + std::to_string(i % 100'000) + R"(","node_pubkey_hex":")" +
                             padded(i, kLongestMemberBytes, 'm') + R"(","label":")" +
                             std::string(kLongestLabelBytes, 'l') + R"("})";
    return status(c.call(bhttp::verb::post, "/private-mesh/register", body));
  });
  http_client("private-mesh register (one key, 128-byte members)", 0, [status](HttpClient& c, uint64_t i) {
    // Every request names the same group with a new member, so this one group takes all the
    // growth.
    const std::string body =
        R"({"api_key":"crowd","node_pubkey_hex":")" + padded(i, kLongestMemberBytes, 'c') + R"("})";
    return status(c.call(bhttp::verb::post, "/private-mesh/register", body));
  });
  http_client("private-mesh register (2 MB member)", 4, [status](HttpClient& c, uint64_t i) {
    const std::string body =
        R"({"api_key":"huge","node_pubkey_hex":")" + padded(i, kHugeMemberBytes, 'h') + R"("})";
    return status(c.call(bhttp::verb::post, "/private-mesh/register", body));
  });
  // Lists the groups while the other clients add to them, to see how large and how slow the reply
  // becomes.
  threads.emplace_back([this, &stop] {
    HttpClient client(port_);
    paced(stop, 0, [&](uint64_t) {
      const auto t0 = Clock::now();
      std::string reply;
      // The time covers the whole exchange: sending, the node's work, reading the body and, where
      // the last connection was lost, connecting again.
      const int s = client.call(bhttp::verb::get, "/private-mesh/groups", "", &reply);
      const auto ms = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
      count("private-mesh listing", std::to_string(s));
      // Other statuses are tallied but leave the maxima alone, so a quick refusal or a failed
      // exchange cannot pass for a listing.
      if (s == 200) {
        uint64_t seen = listing_max_bytes.load();
        // The failed exchange reloads seen, so the maximum can only rise.
        while (reply.size() > seen && !listing_max_bytes.compare_exchange_weak(seen, reply.size())) {
        }
        seen = listing_max_ms.load();
        while (ms > seen && !listing_max_ms.compare_exchange_weak(seen, ms)) {
        }
      }
      // The pause starts after the answer, which is why paced gets 0 here: a slow listing is still
      // followed by two full seconds of quiet.
      std::this_thread::sleep_for(std::chrono::seconds(2));
    });
  });

  // Admin keys: new keys of the longest length taken until the set is full,
  // and 2 MB keys. The admin header is one HttpClient does not send, so
  // this client writes its requests itself.
  threads.emplace_back([this, &stop] {
    asio::io_context io;
    beast::tcp_stream stream(io);
    bool connected = false;
    beast::flat_buffer buffer;
    // Works like HttpClient::call: the connection is reused between calls, and 0 stands for an
    // exchange that failed.
    const auto call = [&](const std::string& body) -> int {
      boost::system::error_code ec;
      if (!connected) {
        stream.close();
        stream.expires_after(std::chrono::seconds(10));
        stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
        if (ec) return 0;
        connected = true;
      }
      bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/admin/api-keys", 11);
      req.set(bhttp::field::host, "127.0.0.1");
      req.set(bhttp::field::content_type, "application/json");
      req.set("x-kovra-admin", kTextFloodAdminKey);
      req.body() = body;
      req.prepare_payload();
      req.keep_alive(true);
      stream.expires_after(std::chrono::seconds(10));
      bhttp::write(stream, req, ec);
      bhttp::response_parser<bhttp::string_body> parser;
      // Lifts the library's default limit on a response body, so that a long reply is not taken
      // for a failed exchange.
      parser.body_limit(boost::none);
      if (!ec) bhttp::read(stream, buffer, parser, ec);
      // After an error or a reply that ends keep-alive, the next call closes the stream and
      // connects again.
      if (ec || !parser.get().keep_alive()) connected = false;
      return ec ? 0 : static_cast<int>(parser.get().result_int());
    };
    paced(stop, 0, [&](uint64_t i) {
      // One request in twenty is a 2 MB key: i = 19, 39, 59 and so on. Both kinds draw on the same
      // counter, so no key comes twice from this thread.
      if (i % 20 == 19) {
        count("admin key (2 MB)", std::to_string(call(R"({"key":")" + padded(i, kHugeMemberBytes, 'K') + R"("})")));
      } else {
        count("admin key (new, 256 bytes)",
              std::to_string(call(R"({"key":")" + padded(i, kLongestKeyBytes, 'k') + R"("})")));
      }
    });
  });
}

std::string TextFloods::report() const {
  // Held while the tallies are written out, one line per client, such as "name: 200 x5 400 x2".
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [client, outcomes] : outcomes_) {
    out += client + ":";
    for (const auto& [outcome, n] : outcomes) out += " " + outcome + " x" + std::to_string(n);
    out += "\n";
  }
  // The two maxima are raised separately, so the largest and the slowest listing need not be the
  // same one. Both are 0 until a listing has been answered with 200.
  out += "private-mesh listing: largest " + std::to_string(listing_max_bytes.load()) + " bytes, slowest " +
         std::to_string(listing_max_ms.load()) + " ms\n";
  return out;
}

}  // namespace kovra::bench
