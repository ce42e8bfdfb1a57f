#pragma once

#include <memory>
#include <optional>

#include "p2p/core/async_stream.h"
#include "p2p/noise/handshake.h"

namespace kovra::p2p::noise {

// A Noise transport channel over an inner stream.
//
// Big writes are sealed on the context's CryptoThread while the loop
// thread writes the batch before to the inner stream: write_all returns
// once its data is sealed and handed to the inner stream, which may still
// be writing the last batch. A failure of that write is reported by the
// next write_all or close_write; close_write waits for it to finish, so
// nothing sealed is lost on a graceful close. Small writes are sealed on
// the loop thread and written before write_all returns, as a thread
// hand-off would cost them more than it saves.
class SecureStream : public AsyncStream {
 public:
  SecureStream(std::unique_ptr<AsyncStream> inner, Session session)
      : inner_(std::move(inner)), session_(std::move(session)) {}

  asio::awaitable<Status> write_all(ByteView data) override;
  asio::awaitable<Status> close_write() override;
  void reset() override { inner_->reset(); }

 protected:
  asio::awaitable<Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override;

 private:
  // Room for several whole frames, so one socket read brings many and a
  // partial frame is moved to the front at most once per buffer fill.
  static constexpr std::size_t kReadBuffer = 4 * (kMaxMessage + 2);
  // What a channel with light traffic reads into, so an idle connection
  // does not hold the burst buffer: a read that fills it, or a frame too
  // big for it, moves to kReadBuffer; a light read that leaves nothing
  // pending moves back.
  static constexpr std::size_t kLightReadBuffer = 16 * 1024;
  // Sealed buffers bigger than this are let go once writes are small.
  static constexpr std::size_t kKeptSealBuffer = 64 * 1024;
  // Buffers shrink only after this many light reads (or small writes) in
  // a row: one short read or write ends every batch of a bulk transfer,
  // and re-allocating per batch would cost it page faults.
  static constexpr int kLightBeforeShrinking = 8;
  // Plaintext sealed per write of the inner stream; bigger writes go out
  // in pieces of this size. Roomy enough that a batch of Yamux output
  // (a quarter MiB of data plus frame headers) is one socket write, not a
  // big one and a tiny one.
  static constexpr std::size_t kWriteChunk = 16 * kMaxPlaintext;
  // Pieces of at least this much plaintext are sealed on the crypto
  // thread: sealing them takes tens of microseconds, several times the
  // cost of the hand-off.
  static constexpr std::size_t kOffloadedSeal = 64 * 1024;

  // A sealed batch being written to the inner stream while the next one
  // is sealed. Shared with the coroutine that writes it, so it (and the
  // inner stream) outlive this object until that write ends.
  struct Flight;
  static asio::awaitable<void> fly(std::shared_ptr<Flight> f);
  // Sizes received_ for the next read of the inner stream (see
  // kLightReadBuffer), keeping the pending bytes, and leaves room behind
  // them for a whole frame.
  void make_room();
  // Waits until no batch is in flight; the error of the last one, if any.
  asio::awaitable<Status> land();

  std::shared_ptr<AsyncStream> inner_;
  Session session_;
  // Received bytes not yet decrypted are [head_, tail_) of received_.
  // Buffers are raw memory: they are always written before being read,
  // and zero-filling them first would cost a pass over every byte.
  std::unique_ptr<std::uint8_t[]> received_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  // How the last read of the inner stream went.
  bool filled_ = false;
  int light_reads_ = kLightBeforeShrinking;
  int small_writes_ = 0;
  // A frame decrypted in place because the reader's buffer could not take
  // all of it: [plain_pos_, plain_end_) of received_ is still to be read.
  std::size_t plain_pos_ = 0;
  std::size_t plain_end_ = 0;
  std::unique_ptr<std::uint8_t[]> sealed_;
  std::size_t sealed_capacity_ = 0;
  std::shared_ptr<Flight> flight_;
};

struct SecuredConnection {
  std::unique_ptr<SecureStream> stream;
  PeerId remote_peer;
  PublicKey remote_key;
  std::optional<std::string> muxer;  // agreed in the handshake payloads
};

// Runs the Noise handshake over inner (already negotiated to "/noise").
// The identity is the handshake's own copy: whoever passed it may go while
// the handshake waits on the peer or on the crypto thread.
asio::awaitable<Result<SecuredConnection>> secure(std::unique_ptr<AsyncStream> inner, Ed25519Keypair identity,
                                                  HandshakeConfig config);

}  // namespace kovra::p2p::noise
