// Feeds arbitrary bytes to both sides of a negotiation.
#include <cstddef>
#include <cstdint>

#include "p2p/multistream/negotiation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra::p2p;
  const ByteView in(data, size);
  multistream::Listener listener([](const std::string& p) { return p == "/noise"; });
  (void)listener.feed(in);
  (void)listener.take_rest();
  multistream::Dialer dialer({"/yamux/1.0.0", "/mplex/6.7.0"});
  // Split the input in two deliveries to exercise partial messages.
  (void)dialer.feed(in.first(size / 2));
  (void)dialer.feed(in.subspan(size / 2));
  (void)dialer.take_rest();
  return 0;
}
