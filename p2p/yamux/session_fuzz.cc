// Arbitrary bytes into both sides of a Yamux session, with the application
// consuming everything it is given.
#include <cstddef>
#include <cstdint>

#include "p2p/yamux/session.h"

// Runs the input through a fresh session per side, draining events and output after each piece; no
// result is asserted, so a finding shows only as a crash, hang or sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra::p2p;
  for (auto side : {yamux::Side::kServer, yamux::Side::kClient}) {
    yamux::Config config;
    config.max_streams = 8;
    yamux::Session session(side, config);
    (void)session.open_stream();
    const ByteView in(data, size);
    // Pieces of 64 cut frames across feeds: 150 bytes go in as 64, 64 and 22.
    for (std::size_t off = 0; off < size; off += 64) {
      if (!session.feed(in.subspan(off, std::min<std::size_t>(64, size - off))).ok()) break;
      // Drained before the next feed, which ends the life of the data views.
      while (auto e = session.poll_event()) {
        if (e->kind == yamux::Event::Kind::kData) session.consume(e->stream_id, e->data.size());
        // The loop runs only for size above 0, so first(1) has its byte.
        if (e->kind == yamux::Event::Kind::kInboundStream) (void)session.send(e->stream_id, in.first(1));
      }
      (void)session.take_output();
    }
  }
  return 0;
}
