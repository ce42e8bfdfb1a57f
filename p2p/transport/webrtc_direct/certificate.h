#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/core/multiaddr.h"

namespace kovra::p2p::webrtc_direct {

// The SHA-256 digest of a DER certificate: what SDP calls its fingerprint
// and what a webrtc-direct address carries as its certhash.
using Fingerprint = std::array<std::uint8_t, 32>;

// The DTLS certificate of one run of the node: a fresh ECDSA P-256 key,
// self-signed, never stored. Peers pin it through the certhash in our
// addresses, so a new one at every start changes those addresses but not
// the peer id.
struct Certificate {
  Bytes cert_der;
  Bytes key_der;  // PKCS #8
  Fingerprint fingerprint{};
};

Result<Certificate> make_certificate();

Fingerprint fingerprint_of(ByteView cert_der);

// The sha2-256 multihash of a fingerprint, as the Noise prologue holds it.
Bytes fingerprint_multihash(const Fingerprint& fp);

// "uEi...": base64url multibase of the multihash, the value of /certhash/.
std::string certhash_text(const Fingerprint& fp);

// Reads a certhash value in any multibase; only sha2-256 is accepted,
// since that is the one hash our DTLS check compares against.
Result<Fingerprint> parse_certhash(std::string_view text);

// The first /certhash/ of a webrtc-direct address.
Result<Fingerprint> certhash_of(const Multiaddr& addr);

// "AB:CD:..." upper-case hex with colons, as SDP writes a fingerprint.
std::string sdp_fingerprint(const Fingerprint& fp);

}  // namespace kovra::p2p::webrtc_direct
