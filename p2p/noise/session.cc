/*
 * Cuts outgoing plaintext into length-prefixed encrypted frames and turns received bytes back into
 * plaintext. encrypt() and decrypt() work on growing buffers, with pending_ keeping the tail of an
 * unfinished frame between calls, while seal() and open() write to memory the caller provides.
 * Both pairs advance the same two cipher states, so frames must be decrypted in the order they
 * were sealed.
 */
#include "p2p/noise/session.h"

#include <algorithm>

namespace kovra::p2p::noise {

// The loop body runs before the test, so empty plaintext still yields one frame that holds only a
// tag.
Status Session::encrypt(ByteView plaintext, Bytes& out) {
  do {
    const std::size_t n = std::min(plaintext.size(), kMaxPlaintext);
    const std::size_t len = n + kTagSize;
    // len is at most kMaxMessage, so two bytes hold it: 300 is written as 0x01 0x2c.
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len & 0xff));
    auto st = send_.encrypt_with_ad({}, plaintext.first(n), out);
    if (!st.ok()) return st;
    plaintext = plaintext.subspan(n);
  } while (!plaintext.empty());
  return ok_status();
}

std::size_t Session::sealed_size(std::size_t n) {
  // Rounds up, so kMaxPlaintext + 1 bytes take two frames; zero counts as one to match the loop in
  // seal().
  const std::size_t frames = n == 0 ? 1 : (n + kMaxPlaintext - 1) / kMaxPlaintext;
  return n + frames * (2 + kTagSize);
}

Status Session::seal(ByteView plaintext, std::uint8_t* out) {
  do {
    const std::size_t n = std::min(plaintext.size(), kMaxPlaintext);
    const std::size_t len = n + kTagSize;
    out[0] = static_cast<std::uint8_t>(len >> 8);
    out[1] = static_cast<std::uint8_t>(len & 0xff);
    auto st = send_.encrypt_to({}, plaintext.first(n), out + 2);
    if (!st.ok()) return st;
    out += 2 + len;
    plaintext = plaintext.subspan(n);
  } while (!plaintext.empty());
  return ok_status();
}

std::size_t Session::whole_frame(ByteView received) {
  if (received.size() < 2) return 0;
  const std::size_t len = (static_cast<std::size_t>(received[0]) << 8) | received[1];
  // The size check above keeps the subtraction from wrapping. A prefix of 300 needs 302 bytes in
  // all.
  return received.size() - 2 >= len ? 2 + len : 0;
}

Status Session::open(ByteView received, std::uint8_t* out) {
  const std::size_t frame = whole_frame(received);
  if (frame == 0) return Error("noise frame incomplete");
  return receive_.decrypt_to({}, received.subspan(2, frame - 2), out);
}

Status Session::decrypt(ByteView received, Bytes& plaintext) {
  ByteView in = received;
  // Decrypt straight from the caller's buffer when no partial frame waits.
  const bool direct = pending_.size() == pos_;
  if (direct) {
    pending_.clear();
    pos_ = 0;
  } else {
    // Append before taking the view, as growing pending_ may move its storage.
    append(pending_, received);
    in = ByteView(pending_).subspan(pos_);
  }
  std::size_t used = 0;
  while (in.size() - used >= 2) {
    const std::size_t len = (static_cast<std::size_t>(in[used]) << 8) | in[used + 1];
    if (in.size() - used - 2 < len) break;
    auto st = receive_.decrypt_with_ad({}, in.subspan(used + 2, len), plaintext);
    if (!st.ok()) return st;
    used += 2 + len;
  }
  if (direct) {
    append(pending_, in.subspan(used));
  } else {
    // Drop what was decrypted; at most one partial frame stays behind.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos_ + used));
    pos_ = 0;
  }
  return ok_status();
}

}  // namespace kovra::p2p::noise
