#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "runtime/bounded_request_parser.h"
#include "runtime/request_memory.h"
#include "telemetry_ws/telemetry_source.h"

// The telemetry server: a separate HTTP listener whose only route, GET
// "/telemetry/ws", upgrades to a WebSocket that pushes one snapshot at once
// and then one every 2 seconds. It is read-only; what a client sends is read
// and ignored.
namespace kovra::telemetry {

inline constexpr std::string_view kTelemetryPath = "/telemetry/ws";

// What one telemetry server holds for its clients.
struct TelemetryLimits {
  // Connections open at once, upgraded or not yet. One beyond either cap is
  // answered 503 and closed at once, its request unread.
  std::size_t max_connections = 1024;
  // Connections from one source address (an IPv6 source counts by its /64,
  // which one host usually holds whole), so one client cannot take the
  // slots of all others.
  std::size_t max_per_address = 64;
  // Bytes of the upgrade request's head; a longer head is answered 431, as
  // is one of more than max_header_fields fields.
  std::size_t head_limit = 8 * 1024;
  std::size_t max_header_fields = runtime::kMaxHeaderFields;
  // The upgrade request must be in within this time.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
  // After the upgrade: a client that has sent nothing for half of this is
  // pinged, and one that has sent nothing (no pong either) for all of it is
  // dropped.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
  // The largest message a client may send; what it sends is read and
  // dropped, so a longer one is only a fault (closed with 1009).
  std::size_t max_message = 1024;
  // Between two snapshots.
  std::chrono::steady_clock::duration snapshot_interval = std::chrono::seconds(2);
  // A client whose socket takes none of the bytes waiting for it for this
  // long is dropped: one that answers pings but never reads would
  // otherwise keep its slot for good.
  std::chrono::steady_clock::duration write_stall_timeout = std::chrono::seconds(30);
  // Freed heap memory is handed back to the system once this many bytes of
  // the connections' memory (heads, read buffers, sessions) have been freed
  // since its last peak.
  std::size_t trim_after_freed = 8 * 1024 * 1024;
};

// Starts run_telemetry_ws_server as a detached task on `executor` and
// returns at once. The server runs until the executor stops.
void spawn_telemetry_ws_server(boost::asio::any_io_executor executor, std::shared_ptr<TelemetrySource> source,
                               uint16_t port);

// Logs INFO "telemetry websocket server starting" (field `addr`), binds
// `address`:`port` and serves. A bind failure writes "failed to bind
// telemetry websocket port: <error>" to standard error and returns; an
// accept loop that fails writes "telemetry websocket server crashed:
// <error>". The rest of the node keeps running either way.
boost::asio::awaitable<void> run_telemetry_ws_server(std::shared_ptr<TelemetrySource> source, uint16_t port,
                                                     std::string address = "0.0.0.0");

// Binds a listener; the error carries the system's text.
Result<boost::asio::ip::tcp::acceptor> bind_telemetry_listener(boost::asio::any_io_executor executor,
                                                               const boost::asio::ip::tcp::endpoint& endpoint);

// Accepts connections on `acceptor` until it is closed or fails; each
// connection runs on its own strand. Returns the error that stopped it.
// `memory`, when given, counts what the connections hold (heads as the
// parser keeps them, read buffers, a nominal figure per connection and per
// session); otherwise the server keeps its own count.
boost::asio::awaitable<Status> serve_telemetry_connections(boost::asio::ip::tcp::acceptor acceptor,
                                                           std::shared_ptr<TelemetrySource> source,
                                                           TelemetryLimits limits = {},
                                                           std::shared_ptr<runtime::RequestMemory> memory = nullptr);

}  // namespace kovra::telemetry
