/*
 * Builds whole-message reads on read_some, which may return fewer bytes than asked for, and passes
 * its errors on to the caller.
 */
#include "p2p/core/async_stream.h"

#include "p2p/core/varint.h"

namespace kovra::p2p {

// An empty buf succeeds without a read, which keeps the rule that read_some never gets an empty
// buffer.
asio::awaitable<Status> read_exact(AsyncStream& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(got));
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return Error("stream ended early");
    got += *n;
  }
  co_return ok_status();
}

asio::awaitable<Result<Bytes>> read_to_end(AsyncStream& s, std::size_t limit) {
  Bytes out;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return out;
    // Checked before appending, so out never grows past limit; exactly limit bytes pass.
    if (out.size() + *n > limit) co_return Error("message exceeds " + std::to_string(limit) + " bytes");
    out.insert(out.end(), buf, buf + *n);
  }
}

asio::awaitable<Result<Bytes>> read_length_prefixed(AsyncStream& s, std::size_t limit) {
  Bytes prefix;
  std::uint8_t b = 0;
  for (;;) {
    // One byte at a time, so nothing behind the prefix is consumed before its end is known.
    auto st = co_await read_exact(s, std::span<std::uint8_t>(&b, 1));
    if (!st.ok()) co_return st.error();
    prefix.push_back(b);
    const VarintRead r = read_uvarint(prefix);
    if (r.status == VarintStatus::kInvalid) co_return Error("invalid length prefix");
    if (r.status == VarintStatus::kOk) {
      // Must precede the allocation, whose size the peer chooses.
      if (r.value > limit) co_return Error("message exceeds " + std::to_string(limit) + " bytes");
      Bytes body(static_cast<std::size_t>(r.value));
      st = co_await read_exact(s, body);
      if (!st.ok()) co_return st.error();
      co_return body;
    }
  }
}

}  // namespace kovra::p2p
