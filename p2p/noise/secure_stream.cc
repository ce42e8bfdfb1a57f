#include "p2p/noise/secure_stream.h"

#include <cstring>

namespace kovra::p2p::noise {

asio::awaitable<Result<std::size_t>> SecureStream::do_read_some(std::span<std::uint8_t> buf) {
  while (plaintext_pos_ == plaintext_.size()) {
    plaintext_.clear();
    plaintext_pos_ = 0;
    wire_.resize(kMaxMessage + 2);
    auto n = co_await inner_->read_some(wire_);
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return std::size_t{0};
    auto st = session_.decrypt(ByteView(wire_).first(*n), plaintext_);
    if (!st.ok()) co_return st.error();
  }
  const std::size_t n = std::min(buf.size(), plaintext_.size() - plaintext_pos_);
  std::memcpy(buf.data(), plaintext_.data() + plaintext_pos_, n);
  plaintext_pos_ += n;
  co_return n;
}

asio::awaitable<Status> SecureStream::write_all(ByteView data) {
  scratch_.clear();
  auto st = session_.encrypt(data, scratch_);
  if (!st.ok()) co_return st;
  co_return co_await inner_->write_all(scratch_);
}

asio::awaitable<Result<SecuredConnection>> secure(std::unique_ptr<AsyncStream> inner,
                                                  const Ed25519Keypair& identity, HandshakeConfig config) {
  Handshake hs(identity, std::move(config));
  Bytes buf(kMaxMessage + 2);
  for (;;) {
    Bytes out = hs.take_output();
    if (!out.empty()) {
      auto st = co_await inner->write_all(out);
      if (!st.ok()) co_return st.error();
    }
    if (hs.done()) break;
    auto n = co_await inner->read_some(buf);
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return Error("noise: peer closed the connection during the handshake");
    auto st = hs.feed(ByteView(buf).first(*n));
    if (!st.ok()) co_return st.error();
  }
  Bytes rest = hs.take_rest();
  SecuredConnection c{nullptr, hs.remote_peer(), hs.remote_key(), hs.negotiated_muxer()};
  // Bytes that followed the last handshake message are ciphertext; put
  // them back so the secure stream decrypts them first.
  inner->unread(std::move(rest));
  c.stream = std::make_unique<SecureStream>(std::move(inner), hs.into_session());
  co_return c;
}

}  // namespace kovra::p2p::noise
