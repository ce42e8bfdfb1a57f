/*
 * Serves three small stream protocols for the interop tests: one counts and hashes what it
 * receives, one returns a request behind its SHA-256 digest, and one sends as many generated bytes
 * as it is asked for. An inbound stream is matched by protocol name and handed to a detached
 * coroutine, which keeps the stream alive through its shared pointer. The coroutines also use the
 * object itself, so it must outlive them. The counters are plain integers without a lock, so they
 * must not be read while another thread runs the executor.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string>

#include "core/hex.h"
#include "core/sha256.h"
#include "p2p/swarm/behaviour.h"

namespace kovra::interop {

using namespace kovra::p2p;

inline const std::string kRr = "/kovra-test/rr/1.0.0";
inline const std::string kSink = "/kovra-test/sink/1.0.0";
inline const std::string kSource = "/kovra-test/source/1.0.0";

// Block i of the deterministic test data, as peer.mjs makes it.
inline Bytes test_block(std::size_t i, std::size_t size) {
  Bytes b(size);
  // Bytes wrap at 256: block 2 has 65 at index 3, and block 8 has 0 at index 8 (248 + 8).
  for (std::size_t j = 0; j < size; ++j) b[j] = static_cast<std::uint8_t>((i * 31 + j) & 0xff);
  return b;
}

// The C++ side of the test protocols (the same as peer.mjs serves).
class TestProtocols : public Behaviour {
 public:
  explicit TestProtocols(asio::any_io_executor ex) : ex_(ex) {}

  std::vector<std::string> inbound_protocols() const override { return {kRr, kSink, kSource}; }

  void on_inbound_stream(const ConnectionInfo&, const std::string& protocol,
                         std::shared_ptr<AsyncStream> s) override {
    ++inbound;
    if (protocol == kSink) asio::co_spawn(ex_, sink(s), asio::detached);
    if (protocol == kRr) asio::co_spawn(ex_, rr(s), asio::detached);
    if (protocol == kSource) asio::co_spawn(ex_, source(s), asio::detached);
  }

  int inbound = 0;
  int sink_errors = 0;
  std::uint64_t sunk = 0;

 private:
  asio::awaitable<void> sink(std::shared_ptr<AsyncStream> s) {
    Sha256 hash;
    std::uint64_t n = 0;
    Bytes buf(65536);
    for (;;) {
      auto got = co_await s->read_some(buf);
      if (!got.ok()) {
        ++sink_errors;
        co_return;
      }
      // A read of zero bytes is the end of the stream.
      if (*got == 0) break;
      hash.update(ByteView(buf).first(*got));
      n += *got;
    }
    // Added once the peer has finished, so a stream that fails counts in sink_errors and adds
    // nothing here.
    sunk += n;
    const auto d = hash.finish();
    const std::string text = std::to_string(n) + " " + hex_encode(std::string(d.begin(), d.end()));
    (void)co_await s->write_all(as_bytes(text));
    (void)co_await s->close_write();
  }

  asio::awaitable<void> rr(std::shared_ptr<AsyncStream> s) {
    // The digest goes out first, so the whole request, up to 16 MiB, must be in memory before the
    // reply starts.
    auto all = co_await read_to_end(*s, 1 << 24);
    if (!all.ok()) co_return;
    const auto d = sha256(*all);
    (void)co_await s->write_all(ByteView(d.data(), d.size()));
    (void)co_await s->write_all(*all);
    (void)co_await s->close_write();
  }

  asio::awaitable<void> source(std::shared_ptr<AsyncStream> s) {
    auto req = co_await read_to_end(*s, 64);
    if (!req.ok()) co_return;
    const std::uint64_t total = std::stoull(to_string(*req));
    std::uint64_t sent = 0;
    for (std::size_t i = 0; sent < total; ++i) {
      // A request for 150000 bytes goes out as blocks of 65536, 65536 and 18928.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(65536, total - sent));
      if (!(co_await s->write_all(test_block(i, n))).ok()) co_return;
      sent += n;
    }
    (void)co_await s->close_write();
  }

  asio::any_io_executor ex_;
};

}  // namespace kovra::interop
