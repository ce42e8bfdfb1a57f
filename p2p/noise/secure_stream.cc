#include "p2p/noise/secure_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>
#include <functional>
#include <optional>

#include "p2p/noise/crypto_thread.h"

namespace kovra::p2p::noise {

void SecureStream::make_room() {
  const std::size_t pending = tail_ - head_;
  const std::uint8_t* p = received_ ? received_.get() + head_ : nullptr;
  const std::size_t frame = pending >= 2 ? 2 + (std::size_t{p[0]} << 8 | p[1]) : 0;
  std::size_t want = capacity_ == 0 ? kLightReadBuffer : capacity_;
  if (filled_ || frame > kLightReadBuffer) {
    want = kReadBuffer;
  } else if (pending == 0 && light_reads_ >= kLightBeforeShrinking) {
    want = kLightReadBuffer;
  }
  if (want != capacity_) {
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(want);
    if (pending > 0) std::memcpy(fresh.get(), p, pending);
    received_ = std::move(fresh);
    capacity_ = want;
    head_ = 0;
    tail_ = pending;
    return;
  }
  if (pending == 0) {
    head_ = tail_ = 0;
  } else if (capacity_ - tail_ < std::min(kMaxMessage + 2, capacity_ / 2) || head_ + frame > capacity_) {
    std::memmove(received_.get(), p, pending);
    tail_ = pending;
    head_ = 0;
  }
}

asio::awaitable<Result<std::size_t>> SecureStream::do_read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    if (plain_pos_ < plain_end_) {
      const std::size_t n = std::min(buf.size(), plain_end_ - plain_pos_);
      std::memcpy(buf.data(), received_.get() + plain_pos_, n);
      plain_pos_ += n;
      co_return n;
    }
    // Whole frames are decrypted straight into the reader's buffer while
    // their plaintext fits; that saves a copy of every byte.
    std::size_t written = 0;
    for (;;) {
      const ByteView pending(received_.get() + head_, tail_ - head_);
      const std::size_t frame = Session::whole_frame(pending);
      if (frame == 0) break;
      if (frame - 2 < kTagSize) co_return Error("noise message shorter than its tag");
      const std::size_t plain = frame - 2 - kTagSize;
      if (written + plain <= buf.size()) {
        auto st = session_.open(pending, buf.data() + written);
        if (!st.ok()) co_return st.error();
        written += plain;
        head_ += frame;
        continue;
      }
      if (written == 0) {
        std::uint8_t* body = received_.get() + head_ + 2;
        auto st = session_.open(pending, body);
        if (!st.ok()) co_return st.error();
        plain_pos_ = head_ + 2;
        plain_end_ = plain_pos_ + plain;
        head_ += frame;
      }
      break;
    }
    if (written > 0) co_return written;
    if (plain_pos_ < plain_end_) continue;
    // Need more bytes.
    plain_pos_ = plain_end_ = 0;
    make_room();
    const std::size_t space = capacity_ - tail_;
    auto n = co_await inner_->read_some(std::span<std::uint8_t>(received_.get() + tail_, space));
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return std::size_t{0};
    filled_ = *n == space;
    light_reads_ = *n < kLightReadBuffer / 2 ? light_reads_ + 1 : 0;
    tail_ += *n;
  }
}

struct SecureStream::Flight {
  Flight(std::shared_ptr<AsyncStream> s, asio::any_io_executor ex) : inner(std::move(s)), landed(ex) {}
  std::shared_ptr<AsyncStream> inner;
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;
  bool busy = false;
  Status status = ok_status();
  Signal landed;
};

asio::awaitable<void> SecureStream::fly(std::shared_ptr<Flight> f) {
  auto st = co_await f->inner->write_all(ByteView(f->data.get(), f->size));
  if (f->status.ok()) f->status = std::move(st);
  f->busy = false;
  f->landed.notify();
}

asio::awaitable<Status> SecureStream::land() {
  if (!flight_) co_return ok_status();
  while (flight_->busy) co_await flight_->landed.wait();
  co_return flight_->status;
}

asio::awaitable<Status> SecureStream::write_all(ByteView data) {
  auto ex = co_await asio::this_coro::executor;
  if (!flight_) flight_ = std::make_shared<Flight>(inner_, ex);
  if (!flight_->status.ok()) co_return flight_->status;
  do {
    const ByteView piece = data.first(std::min(data.size(), kWriteChunk));
    const std::size_t size = Session::sealed_size(piece.size());
    // A burst's big buffers are not kept once writes are small again.
    small_writes_ = size <= kKeptSealBuffer ? small_writes_ + 1 : 0;
    const bool shrink = small_writes_ >= kLightBeforeShrinking;
    if (sealed_capacity_ < size || (shrink && sealed_capacity_ > kKeptSealBuffer)) {
      sealed_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      sealed_capacity_ = size;
    }
    const bool offload = piece.size() >= kOffloadedSeal && CryptoThread::helps();
    Status st = ok_status();
    if (offload) {
      // Only the sending cipher and sealed_ are touched there; reads use
      // the receiving cipher and nothing else writes while we wait.
      std::uint8_t* out = sealed_.get();
      co_await CryptoThread::of(ex).run([this, piece, out, &st] { st = session_.seal(piece, out); });
    } else {
      st = session_.seal(piece, sealed_.get());
    }
    if (!st.ok()) co_return st;
    st = co_await land();
    if (!st.ok()) co_return st;
    if (offload) {
      // Written in the background while the caller gathers the next batch.
      std::swap(sealed_, flight_->data);
      std::swap(sealed_capacity_, flight_->capacity);
      flight_->size = size;
      flight_->busy = true;
      asio::co_spawn(ex, fly(flight_), asio::detached);
    } else {
      if (shrink && flight_->capacity > kKeptSealBuffer) {
        flight_->data.reset();
        flight_->capacity = 0;
      }
      st = co_await inner_->write_all(ByteView(sealed_.get(), size));
      if (!st.ok()) {
        flight_->status = st;
        co_return st;
      }
    }
    data = data.subspan(piece.size());
  } while (!data.empty());
  co_return ok_status();
}

asio::awaitable<Status> SecureStream::close_write() {
  auto st = co_await land();
  if (!st.ok()) co_return st;
  co_return co_await inner_->close_write();
}

asio::awaitable<Result<SecuredConnection>> secure(std::unique_ptr<AsyncStream> inner, Ed25519Keypair identity,
                                                  HandshakeConfig config) {
  // The key agreements and signatures of a handshake (some 0.5 ms of CPU)
  // run beside the event loop: a burst of new connections, from as many
  // made-up peer ids as anyone likes, would otherwise hold up every other
  // connection's traffic behind them. The handshake state, and the
  // identity it signs with, are this coroutine's alone while it waits.
  const auto ex = co_await asio::this_coro::executor;
  const bool off_loop = CryptoThread::helps();
  const auto crypto = [&](auto&& step) -> asio::awaitable<void> {
    if (off_loop) {
      co_await CryptoThread::of(ex).run(std::function<void()>(step));
    } else {
      step();
    }
  };
  std::optional<Handshake> made;
  co_await crypto([&] { made.emplace(identity, std::move(config)); });
  Handshake& hs = *made;
  // Raw storage, as the secure stream's buffers are: only what a read
  // wrote is fed on, and zero-filling 64 KiB for every connection attempt
  // would cost a burst of them a pass over memory each.
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxMessage + 2);
  const std::span<std::uint8_t> room(buf.get(), kMaxMessage + 2);
  for (;;) {
    Bytes out = hs.take_output();
    if (!out.empty()) {
      auto st = co_await inner->write_all(out);
      if (!st.ok()) co_return st.error();
    }
    if (hs.done()) break;
    auto n = co_await inner->read_some(room);
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return Error("noise: peer closed the connection during the handshake");
    Status st = ok_status();
    co_await crypto([&] { st = hs.feed(ByteView(room.data(), *n)); });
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
