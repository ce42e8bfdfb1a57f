/*
 * Reads and writes STUN binding messages. Parsing checks the header, walks the attributes and
 * verifies the checksum, but only notes where the signature starts; integrity_ok verifies it
 * later, once the caller knows the password. Encoding writes the attributes, then the signature,
 * then the checksum, and the order is fixed because each of the last two covers everything before
 * it. Both also cover the header's length field, which has to hold a different value for each.
 */
#include "p2p/transport/webrtc_direct/stun.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/crc.hpp>

#include "p2p/core/big_endian.h"

namespace kovra::p2p::webrtc_direct::stun {

namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint32_t kFingerprintXor = 0x5354554e;
constexpr std::size_t kHeader = 20;
constexpr std::size_t kIntegrityLen = 20;

enum Attr : std::uint16_t {
  kUsername = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kXorMappedAddress = 0x0020,
  kPriority = 0x0024,
  kUseCandidate = 0x0025,
  kFingerprint = 0x8028,
  kIceControlled = 0x8029,
  kIceControlling = 0x802A,
};

// The length field counts what follows the 20-byte header, so callers subtract kHeader from their
// totals.
void set_length(Bytes& b, std::size_t body) {
  b[2] = static_cast<std::uint8_t>(body >> 8);
  b[3] = static_cast<std::uint8_t>(body);
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  boost::crc_32_type crc;
  crc.process_bytes(p, n);
  return crc.checksum();
}

// HMAC-SHA1 of packet[0, end) as it would read with its length field set
// to cover MESSAGE-INTEGRITY and nothing after it.
std::array<std::uint8_t, kIntegrityLen> hmac_upto(ByteView packet, std::size_t end, std::string_view password) {
  // Works on a copy because the length must change for the hash while the packet itself stays as
  // received.
  Bytes copy(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(end));
  // With the attribute starting at 48, the length becomes 48 + 4 + 20 - 20 = 52: the 28 bytes of
  // earlier attributes and the 24 of this one.
  set_length(copy, end + 4 + kIntegrityLen - kHeader);
  std::array<std::uint8_t, kIntegrityLen> mac{};
  unsigned len = 0;
  HMAC(EVP_sha1(), password.data(), static_cast<int>(password.size()), copy.data(), copy.size(), mac.data(), &len);
  return mac;
}

// Undoes the XOR that put_xor applies. The port is masked with the top half of the cookie and the
// address with the cookie followed by the transaction ID; IPv4 uses just the first four mask
// bytes. A family that does not fit the length leaves *ok false.
udp::endpoint unxor(const std::uint8_t* v, std::size_t len, const TransactionId& tid, bool* ok) {
  *ok = false;
  if (len < 4) return {};
  const std::uint16_t port = read_be16(v + 2) ^ static_cast<std::uint16_t>(kMagicCookie >> 16);
  std::uint8_t mask[16];
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::copy(tid.begin(), tid.end(), mask + 4);
  if (v[1] == 0x01 && len == 8) {
    boost::asio::ip::address_v4::bytes_type a;
    for (int i = 0; i < 4; ++i) a[i] = v[4 + i] ^ mask[i];
    *ok = true;
    return {boost::asio::ip::address_v4(a), port};
  }
  if (v[1] == 0x02 && len == 20) {
    boost::asio::ip::address_v6::bytes_type a;
    for (int i = 0; i < 16; ++i) a[i] = v[4 + i] ^ mask[i];
    *ok = true;
    return {boost::asio::ip::address_v6(a), port};
  }
  return {};
}

// Appends only the value of the attribute, 8 bytes for IPv4 and 20 for IPv6; the caller has to
// announce that same length in begin_attr.
void put_xor(Bytes& b, const udp::endpoint& ep, const TransactionId& tid) {
  std::uint8_t mask[16];
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::copy(tid.begin(), tid.end(), mask + 4);
  const auto addr = ep.address();
  b.push_back(0);
  b.push_back(addr.is_v4() ? 0x01 : 0x02);
  append_be16(b, ep.port() ^ static_cast<std::uint16_t>(kMagicCookie >> 16));
  if (addr.is_v4()) {
    const auto a = addr.to_v4().to_bytes();
    for (int i = 0; i < 4; ++i) b.push_back(a[i] ^ mask[i]);
  } else {
    const auto a = addr.to_v6().to_bytes();
    for (int i = 0; i < 16; ++i) b.push_back(a[i] ^ mask[i]);
  }
}

// len is the length before padding, as the wire format wants it; a value that is not a multiple of
// four needs pad() after it.
void begin_attr(Bytes& b, std::uint16_t type, std::size_t len) {
  append_be16(b, type);
  append_be16(b, static_cast<std::uint16_t>(len));
}
void pad(Bytes& b) {
  while (b.size() % 4) b.push_back(0);
}

}  // namespace

bool is_stun(ByteView d) { return !d.empty() && d[0] <= 3; }

Result<Message> parse(ByteView d) {
  if (d.size() < kHeader) return Error("STUN message too short");
  if (d[0] & 0xC0) return Error("not a STUN message");
  if (read_be32(d.data() + 4) != kMagicCookie) return Error("STUN message without the magic cookie");
  const std::size_t body = read_be16(d.data() + 2);
  // An exact match is required, so bytes after the message are refused as well as missing ones.
  // The loop below can then take d.size() as the end of the attributes.
  if (body % 4 || kHeader + body != d.size()) return Error("STUN length does not match the datagram");
  Message m;
  const std::uint16_t type = read_be16(d.data());
  switch (type) {
    case 0x0001: case 0x0011: case 0x0101: case 0x0111: m.kind = static_cast<Kind>(type); break;
    default: return Error("not a STUN binding message");
  }
  std::copy(d.begin() + 8, d.begin() + 20, m.transaction.begin());

  std::size_t at = kHeader;
  while (at < d.size()) {
    if (d.size() - at < 4) return Error("truncated STUN attribute");
    const std::uint16_t t = read_be16(d.data() + at);
    const std::size_t len = read_be16(d.data() + at + 2);
    // Values are padded to four bytes: a USERNAME of 9 bytes takes up 12, and the next attribute
    // starts after those.
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    // Subtracting from what is left, rather than adding to at, keeps the comparison free of
    // overflow. After it, v can be read for len bytes.
    if (d.size() - at - 4 < padded) return Error("truncated STUN attribute");
    const std::uint8_t* v = d.data() + at + 4;
    if (m.has_fingerprint) return Error("STUN attribute after FINGERPRINT");
    if (t == kFingerprint) {
      if (len != 4) return Error("bad STUN FINGERPRINT");
      // The checksum covers the bytes before this attribute, so at, where its header starts, is
      // the length to hash.
      if ((crc32(d.data(), at) ^ kFingerprintXor) != read_be32(v)) return Error("STUN FINGERPRINT mismatch");
      // The checksum was made with the length up to FINGERPRINT: that is
      // the whole datagram, since nothing may follow it.
      m.has_fingerprint = true;
    } else if (m.integrity_offset) {
      // Only FINGERPRINT may follow MESSAGE-INTEGRITY; anything else is
      // not covered by the check and is ignored.
    } else if (t == kMessageIntegrity) {
      if (len != kIntegrityLen) return Error("bad STUN MESSAGE-INTEGRITY");
      m.integrity_offset = at;
    } else if (t == kUsername) {
      if (len > 513) return Error("STUN USERNAME too long");
      m.username.emplace(reinterpret_cast<const char*>(v), len);
    } else if (t == kPriority) {
      if (len != 4) return Error("bad STUN PRIORITY");
      m.priority = read_be32(v);
    } else if (t == kUseCandidate) {
      m.use_candidate = true;
    } else if (t == kIceControlling || t == kIceControlled) {
      if (len != 8) return Error("bad STUN ICE role");
      (t == kIceControlling ? m.ice_controlling : m.ice_controlled) = read_be64(v);
    } else if (t == kXorMappedAddress) {
      bool ok = false;
      udp::endpoint ep = unxor(v, len, m.transaction, &ok);
      if (!ok) return Error("bad STUN XOR-MAPPED-ADDRESS");
      m.xor_mapped = ep;
    } else if (t == kErrorCode) {
      if (len < 4) return Error("bad STUN ERROR-CODE");
      // Class 4 with number 1 gives 401. The mask keeps the three bits that hold the class.
      m.error_code = static_cast<std::uint16_t>((v[2] & 7) * 100 + v[3]);
    }
    at += 4 + padded;
  }
  return m;
}

bool integrity_ok(ByteView packet, const Message& m, std::string_view password) {
  // A message without MESSAGE-INTEGRITY fails here, whatever the password. The size test keeps the
  // comparison below inside the packet.
  if (!m.integrity_offset || *m.integrity_offset + 4 + kIntegrityLen > packet.size()) return false;
  const auto mac = hmac_upto(packet, *m.integrity_offset, password);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of a wrong MAC matched.
  return CRYPTO_memcmp(mac.data(), packet.data() + *m.integrity_offset + 4, kIntegrityLen) == 0;
}

Bytes encode(const Message& m, std::string_view password) {
  Bytes b;
  b.reserve(128);
  append_be16(b, static_cast<std::uint16_t>(m.kind));
  // A placeholder for the length, which is set once the size of the body is known.
  append_be16(b, 0);
  append_be32(b, kMagicCookie);
  b.insert(b.end(), m.transaction.begin(), m.transaction.end());
  if (m.username) {
    begin_attr(b, kUsername, m.username->size());
    b.insert(b.end(), m.username->begin(), m.username->end());
    pad(b);
  }
  if (m.error_code) {
    begin_attr(b, kErrorCode, 4);
    append_be16(b, 0);
    b.push_back(static_cast<std::uint8_t>(*m.error_code / 100));
    b.push_back(static_cast<std::uint8_t>(*m.error_code % 100));
  }
  if (m.xor_mapped) {
    begin_attr(b, kXorMappedAddress, m.xor_mapped->address().is_v4() ? 8 : 20);
    put_xor(b, *m.xor_mapped, m.transaction);
  }
  if (m.priority) {
    begin_attr(b, kPriority, 4);
    append_be32(b, *m.priority);
  }
  if (m.use_candidate) begin_attr(b, kUseCandidate, 0);
  if (m.ice_controlling) {
    begin_attr(b, kIceControlling, 8);
    append_be64(b, *m.ice_controlling);
  }
  if (m.ice_controlled) {
    begin_attr(b, kIceControlled, 8);
    append_be64(b, *m.ice_controlled);
  }
  if (!password.empty()) {
    const std::size_t at = b.size();
    // The MAC is taken before its own header is appended. The length in b is still zero at this
    // point, which does no harm because hmac_upto sets the right one in its copy.
    const auto mac = hmac_upto(b, at, password);
    begin_attr(b, kMessageIntegrity, kIntegrityLen);
    b.insert(b.end(), mac.begin(), mac.end());
  }
  const std::size_t at = b.size();
  // The 8 bytes are FINGERPRINT's own header and value. They must be in the length before the
  // checksum is taken, since the receiver computes it over the header as sent.
  set_length(b, at + 8 - kHeader);
  const std::uint32_t crc = crc32(b.data(), at) ^ kFingerprintXor;
  begin_attr(b, kFingerprint, 4);
  append_be32(b, crc);
  return b;
}

TransactionId random_transaction() {
  TransactionId t{};
  RAND_bytes(t.data(), static_cast<int>(t.size()));
  return t;
}

}  // namespace kovra::p2p::webrtc_direct::stun
