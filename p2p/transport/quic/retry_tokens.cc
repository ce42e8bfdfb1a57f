/*
 * Issues and checks Retry tokens with ngtcp2's crypto helpers and one random key per object,
 * storing nothing per client. What verify() needs comes back in the client's second Initial: the
 * token itself, the address and the destination id. Failure to build a packet shows as empty
 * bytes, which the caller does not send.
 */
#include "p2p/transport/quic/retry_tokens.h"

#include <gnutls/crypto.h>

namespace kovra::p2p::quic {

namespace {

// Gives a view into ep, not a copy, so ep must outlive the call that uses it.
const ngtcp2_sockaddr* sockaddr_of(const udp::endpoint& ep) {
  return reinterpret_cast<const ngtcp2_sockaddr*>(ep.data());
}

ngtcp2_socklen socklen_of(const udp::endpoint& ep) { return static_cast<ngtcp2_socklen>(ep.size()); }

// Retry and close packets are small: a header, the ids and the token.
constexpr std::size_t kAnswerRoom = 256;

Bytes take(const std::uint8_t* buf, ngtcp2_ssize n) {
  if (n <= 0) return {};
  return Bytes(buf, buf + n);
}

}  // namespace

RetryTokens::RetryTokens(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {
  gnutls_rnd(GNUTLS_RND_KEY, secret_.data(), secret_.size());
}

bool RetryTokens::carries_token(const ngtcp2_pkt_hd& hd) {
  // The length is tested first because an empty token has no first byte to read.
  return hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

Bytes RetryTokens::retry_for(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, Timestamp now) const {
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  // The client must address its next Initial to this id, so verify() can check the token against
  // hd.dcid there.
  const ngtcp2_cid retry_scid = random_cid();
  const ngtcp2_ssize tokenlen =
      ngtcp2_crypto_generate_retry_token(token, secret_.data(), secret_.size(), hd.version, sockaddr_of(from),
                                         socklen_of(from), &retry_scid, &hd.dcid, now);
  if (tokenlen < 0) return {};
  std::uint8_t buf[kAnswerRoom];
  return take(buf, ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &retry_scid, &hd.dcid, token,
                                             static_cast<std::size_t>(tokenlen)));
}

std::optional<ngtcp2_cid> RetryTokens::verify(const ngtcp2_pkt_hd& hd, const udp::endpoint& from,
                                              Timestamp now) const {
  if (!carries_token(hd)) return std::nullopt;
  ngtcp2_cid odcid{};
  // ngtcp2 counts in nanoseconds: a lifetime of 10,000 ms becomes 10,000,000,000.
  const auto timeout = static_cast<ngtcp2_duration>(lifetime_.count()) * NGTCP2_MILLISECONDS;
  if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret_.data(), secret_.size(),
                                       hd.version, sockaddr_of(from), socklen_of(from), &hd.dcid, timeout,
                                       now) != 0) {
    return std::nullopt;
  }
  return odcid;
}

Bytes RetryTokens::refusal_for(const ngtcp2_pkt_hd& hd) const {
  std::uint8_t buf[kAnswerRoom];
  // As in the Retry, the client's source id comes first, as the destination of the answer.
  return take(buf, ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                        NGTCP2_INVALID_TOKEN, nullptr, 0));
}

}  // namespace kovra::p2p::quic
