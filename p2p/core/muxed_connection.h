#pragma once

#include <functional>
#include <memory>

#include "core/error.h"
#include "p2p/core/async_stream.h"
#include "p2p/core/memory_scope.h"

namespace kovra::p2p {

// An authenticated connection that carries many streams: Yamux over a
// Noise channel, or a QUIC connection. What the swarm needs of either.
class MuxedConnection {
 public:
  using InboundHandler = std::function<void(std::shared_ptr<AsyncStream>)>;
  using ClosedHandler = std::function<void(const Error&)>;

  virtual ~MuxedConnection() = default;
  // on_inbound gets each stream the peer opens; on_closed is called once
  // when the connection ends.
  virtual void start(InboundHandler on_inbound, ClosedHandler on_closed) = 0;
  // Makes the stream receive buffers reserve in scope, before start(). A
  // muxer that bounds its buffers only by windows of its own may ignore
  // it.
  virtual void limit_memory(std::shared_ptr<MemoryScope> scope) { (void)scope; }
  virtual Result<std::shared_ptr<AsyncStream>> open_stream() = 0;
  virtual void close() = 0;
  virtual std::size_t stream_count() const = 0;
  // Bytes waiting for the socket, where the muxer queues them itself.
  virtual std::size_t queued_output() const { return 0; }
  virtual bool is_closed() const = 0;
};

}  // namespace kovra::p2p
