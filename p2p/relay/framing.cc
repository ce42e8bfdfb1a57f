/*
 * Closes the write side of a stream, then discards what the peer still sends until it closes, the
 * read fails or the linger deadline resets the stream.
 */
#include "p2p/relay/framing.h"

#include "p2p/core/deadline.h"

namespace kovra::p2p::relay {

asio::awaitable<void> finish_stream(asio::any_io_executor ex, std::shared_ptr<AsyncStream> stream,
                                    std::chrono::milliseconds linger) {
  (void)co_await stream->close_write();
  Deadline limit(ex, linger, [stream] { stream->reset(); });
  std::uint8_t buf[256];
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n.ok() || *n == 0) break;
  }
}

}  // namespace kovra::p2p::relay
