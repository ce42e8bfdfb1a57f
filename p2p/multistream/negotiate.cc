/*
 * Drives either negotiation machine over a stream with one shared loop: send pending output, check
 * the outcome, read more, feed it. The machines do no I/O themselves.
 */
#include "p2p/multistream/negotiate.h"

#include "p2p/multistream/negotiation.h"

namespace kovra::p2p::multistream {
namespace {

template <typename Machine>
asio::awaitable<Result<std::string>> run(AsyncStream& s, Machine& m) {
  std::uint8_t buf[1024];
  for (;;) {
    // Output goes out before the state is checked, because the listener queues its final echo in
    // the same feed() that makes it done.
    Bytes out = m.take_output();
    if (!out.empty()) {
      auto st = co_await s.write_all(out);
      if (!st.ok()) co_return st.error();
    }
    if (m.state() == NegotiationState::kDone) {
      s.unread(m.take_rest());
      co_return m.protocol();
    }
    // A failed feed() shows up here through the state, so its returned status can be ignored
    // below.
    if (m.state() == NegotiationState::kFailed) co_return m.error();
    auto n = co_await s.read_some(buf);
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return Error("stream closed during protocol negotiation");
    (void)m.feed(ByteView(buf, *n));
  }
}

}  // namespace

asio::awaitable<Result<std::string>> negotiate_outbound(AsyncStream& s, std::vector<std::string> protocols) {
  if (protocols.empty()) co_return Error("no protocol to propose");
  Dialer d(std::move(protocols));
  co_return co_await run(s, d);
}

asio::awaitable<Result<std::string>> negotiate_inbound(AsyncStream& s,
                                                       std::function<bool(const std::string&)> supports) {
  Listener l(std::move(supports));
  co_return co_await run(s, l);
}

}  // namespace kovra::p2p::multistream
