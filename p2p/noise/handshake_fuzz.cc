// Arbitrary bytes as handshake messages (both roles) and as transport frames.
#include <cstddef>
#include <cstdint>

#include "p2p/noise/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra::p2p;
  // Static, so one key serves all inputs and outlives the handshakes that refer to it.
  static const Ed25519Keypair key = Ed25519Keypair::generate();
  const ByteView in(data, size);
  noise::Handshake responder(key, {noise::Role::kResponder, {"/yamux/1.0.0"}, {}});
  (void)responder.feed(in);
  // The constructor has already queued message one, so this input is read as message two and needs
  // a full-length frame to get past the size check.
  noise::Handshake initiator(key, {noise::Role::kInitiator, {}, {}});
  (void)initiator.feed(in);
  noise::CipherState send, receive;
  noise::Key k{};
  send.initialize_key(k);
  receive.initialize_key(k);
  noise::Session session(std::move(send), std::move(receive));
  Bytes out;
  (void)session.decrypt(in, out);
  return 0;
}
