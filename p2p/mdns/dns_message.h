#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "p2p/core/bytes.h"

namespace kovra::p2p::mdns {

enum class RecordType : std::uint16_t { kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33, kAny = 255 };

struct Question {
  std::string name;  // dotted, without the final dot: "_p2p._udp.local"
  std::uint16_t type = 0;
  std::uint16_t klass = 1;  // the top bit asks for a unicast answer

  bool operator==(const Question&) const = default;
};

struct ResourceRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 1;  // the top bit flushes caches
  std::uint32_t ttl = 0;
  // The data as read: a PTR's target name, a TXT's character strings, or
  // the raw bytes of any other type.
  std::variant<std::string, std::vector<std::string>, Bytes> data;

  bool operator==(const ResourceRecord&) const = default;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // 0x8000: a response
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;

  bool is_response() const { return (flags & 0x8000) != 0; }
  bool operator==(const DnsMessage&) const = default;
};

inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;

// The wire form, names written out in full (no compression). Fails on a
// label longer than 63 bytes, a name longer than 255, a TXT string longer
// than 255 or more than 65,535 entries in a section.
Result<Bytes> encode_dns(const DnsMessage& m);

// Reads a datagram. Compression pointers are followed only backwards, so
// a malicious packet cannot loop; a name must stay within 255 bytes.
Result<DnsMessage> decode_dns(ByteView packet);

}  // namespace kovra::p2p::mdns
