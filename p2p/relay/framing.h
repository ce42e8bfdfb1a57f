#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "p2p/core/async_stream.h"
#include "p2p/core/varint.h"
#include "p2p/relay/protocol.h"

namespace kovra::p2p::relay {

// Hop and stop messages travel as <uvarint length><protobuf>.
template <typename Message>
asio::awaitable<kovra::Status> write_message(AsyncStream& s, const Message& msg) {
  std::string body;
  msg.SerializeToString(&body);
  Bytes out;
  append_uvarint(out, body.size());
  append(out, to_bytes(body));
  co_return co_await s.write_all(out);
}

// One message of at most kMaxMessageSize bytes; none when the stream
// fails or the bytes do not parse.
template <typename Message>
asio::awaitable<std::optional<Message>> read_message(AsyncStream& s) {
  auto raw = co_await read_length_prefixed(s, kMaxMessageSize);
  Message msg;
  if (!raw.ok() || !msg.ParseFromArray(raw->data(), static_cast<int>(raw->size()))) co_return std::nullopt;
  co_return msg;
}

// Ends our side cleanly and lets the peer read what we sent before the
// stream goes: a reset could overtake a refusal. Waits at most linger for
// the peer to close its side.
asio::awaitable<void> finish_stream(asio::any_io_executor ex, std::shared_ptr<AsyncStream> stream,
                                    std::chrono::milliseconds linger);

}  // namespace kovra::p2p::relay
