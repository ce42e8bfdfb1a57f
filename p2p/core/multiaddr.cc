/*
 * Converts multiaddrs between text, binary and a list of components, driven by one table that
 * gives each protocol its code, name and value size. Both parsers read a protocol, use its size to
 * learn whether and how a value follows, and pass that value through check_value() before keeping
 * it. Both writers consult the same sizes. Values are held in binary form and become text only in
 * value_text().
 */
#include "p2p/core/multiaddr.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include "p2p/core/multibase.h"
#include "p2p/core/varint.h"

namespace kovra::p2p {
namespace {

constexpr int kVariable = -1;

struct ProtocolInfo {
  Protocol code;
  std::string_view name;
  int size;  // value size in bytes; 0 none; kVariable length-prefixed
};

// Parsers and writers share these rows, so a new protocol needs one here, and also a case in
// value_from_text() and value_text() if its value is not plain text. The array size must equal the
// number of rows: a spare entry would have an empty name, which by_name() would match for an empty
// path part.
constexpr std::array<ProtocolInfo, 22> kProtocols{{
    {Protocol::kIp4, "ip4", 4},
    {Protocol::kTcp, "tcp", 2},
    {Protocol::kIp6, "ip6", 16},
    {Protocol::kIp6zone, "ip6zone", kVariable},
    {Protocol::kDns, "dns", kVariable},
    {Protocol::kDns4, "dns4", kVariable},
    {Protocol::kDns6, "dns6", kVariable},
    {Protocol::kDnsaddr, "dnsaddr", kVariable},
    {Protocol::kUdp, "udp", 2},
    {Protocol::kWebrtcDirect, "webrtc-direct", 0},
    {Protocol::kWebrtc, "webrtc", 0},
    {Protocol::kP2pCircuit, "p2p-circuit", 0},
    {Protocol::kP2p, "p2p", kVariable},
    {Protocol::kTls, "tls", 0},
    {Protocol::kSni, "sni", kVariable},
    {Protocol::kNoise, "noise", 0},
    {Protocol::kQuic, "quic", 0},
    {Protocol::kQuicV1, "quic-v1", 0},
    {Protocol::kWebtransport, "webtransport", 0},
    {Protocol::kCerthash, "certhash", kVariable},
    {Protocol::kWs, "ws", 0},
    {Protocol::kWss, "wss", 0},
}};

const ProtocolInfo* by_code(std::uint64_t code) {
  for (const auto& p : kProtocols) {
    // The comparison is done in 64 bits, so a large code from the wire is not cut down to a known
    // one: 4294967300 does not pass for 4 (ip4).
    if (static_cast<std::uint64_t>(p.code) == code) return &p;
  }
  return nullptr;
}

const ProtocolInfo* by_name(std::string_view name) {
  // The alias is resolved before the lookup, so such an address is written back with "p2p".
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

bool is_text_value(Protocol p) {
  return p == Protocol::kDns || p == Protocol::kDns4 || p == Protocol::kDns6 ||
         p == Protocol::kDnsaddr || p == Protocol::kIp6zone || p == Protocol::kSni;
}

Result<Bytes> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so the end check is what refuses
  // "80x". It takes no sign or leading space for an unsigned value, and a number too big for
  // unsigned sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535 || text.empty()) {
    return Error("invalid port \"" + std::string(text) + "\"");
  }
  // High byte first: 4001 is 0x0fa1 and gives 0x0f, 0xa1.
  return Bytes{static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xff)};
}

Result<Bytes> value_from_text(const ProtocolInfo& info, std::string_view text) {
  switch (info.code) {
    case Protocol::kIp4:
    case Protocol::kIp6: {
      Bytes out(info.code == Protocol::kIp4 ? 4 : 16);
      // inet_pton needs a terminating zero, which a string_view into the whole address does not
      // have.
      const std::string s(text);
      if (inet_pton(info.code == Protocol::kIp4 ? AF_INET : AF_INET6, s.c_str(), out.data()) != 1) {
        return Error("invalid " + std::string(info.name) + " address \"" + s + "\"");
      }
      return out;
    }
    case Protocol::kTcp:
    case Protocol::kUdp: return parse_port(text);
    case Protocol::kP2p: {
      auto id = PeerId::parse(text);
      if (!id.ok()) return id.error();
      return id->bytes();
    }
    case Protocol::kCerthash: {
      // Only the decoded bytes are kept, not the base they were written in, so value_text() writes
      // a hash given in another base as base64url.
      auto raw = multibase_decode(text);
      if (!raw.ok()) return raw.error().context("invalid certhash");
      return raw;
    }
    default:
      // Left here are the text protocols; those without a value do not arrive, since parse() skips
      // this call when size is 0.
      if (text.empty()) return Error("empty " + std::string(info.name) + " value");
      return to_bytes(text);
  }
}

Status check_value(const ProtocolInfo& info, ByteView value) {
  if (info.code == Protocol::kP2p) {
    auto id = PeerId::from_bytes(value);
    if (!id.ok()) return id.error();
  }
  // A '/' can only come from the binary form, as parse() splits on it. Let through, it would make
  // to_string() produce text that reads as further components.
  if (is_text_value(info.code) && (value.empty() || to_string(value).find('/') != std::string::npos)) {
    return Error("invalid " + std::string(info.name) + " value");
  }
  return ok_status();
}

}  // namespace

std::string_view protocol_name(Protocol p) {
  const ProtocolInfo* info = by_code(static_cast<std::uint64_t>(p));
  return info ? info->name : std::string_view("unknown");
}

Component Component::ip4(std::uint32_t a) {
  // The highest byte goes first: 0x7f000001 becomes 127, 0, 0, 1.
  return Component{Protocol::kIp4,
                   {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                    static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)}};
}
Component Component::tcp(std::uint16_t port) {
  return Component{Protocol::kTcp,
                   {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)}};
}
Component Component::udp(std::uint16_t port) {
  Component c = tcp(port);
  c.protocol = Protocol::kUdp;
  return c;
}
Component Component::dns(Protocol which, std::string_view host) {
  return Component{which, to_bytes(host)};
}
Component Component::p2p(const PeerId& id) { return Component{Protocol::kP2p, id.bytes()}; }

std::uint16_t Component::port() const {
  // Only the length is tested, not the protocol; a value of any other length gives 0.
  if (value.size() != 2) return 0;
  return static_cast<std::uint16_t>((value[0] << 8) | value[1]);
}

std::string Component::value_text() const {
  switch (protocol) {
    case Protocol::kIp4:
    case Protocol::kIp6: {
      // INET6_ADDRSTRLEN has room for the longest text of either family.
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(protocol == Protocol::kIp4 ? AF_INET : AF_INET6, value.data(), buf, sizeof buf);
      return buf;
    }
    case Protocol::kTcp:
    case Protocol::kUdp: return std::to_string(port());
    case Protocol::kP2p: return base58_encode(value);
    case Protocol::kCerthash: return multibase_encode(Multibase::kBase64url, value);
    default: return to_string(value);
  }
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.empty() || text[0] != '/') return Error("invalid multiaddr: must start with '/'");
  std::vector<std::string_view> parts;
  std::size_t pos = 1;
  // pos may equal the size, so that text ending in '/' yields one last empty part: "/ws/" gives
  // "ws" and "", and the second is dropped below. In "/ws//" one empty part remains and fails as
  // an unknown protocol, while "/" alone ends with no components.
  while (pos <= text.size()) {
    const std::size_t next = text.find('/', pos);
    const std::size_t end = next == std::string_view::npos ? text.size() : next;
    parts.push_back(text.substr(pos, end - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  // A single trailing slash is tolerated.
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  std::vector<Component> components;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ProtocolInfo* info = by_name(parts[i]);
    if (!info) return Error("invalid multiaddr: unknown protocol \"" + std::string(parts[i]) + "\"");
    Component c{info->code, {}};
    if (info->size != 0) {
      // The value is the next part; moving i here makes the loop's own step land on the next
      // protocol name.
      if (++i >= parts.size()) {
        return Error("invalid multiaddr: missing value for " + std::string(info->name));
      }
      auto value = value_from_text(*info, parts[i]);
      if (!value.ok()) return value.error().context("invalid multiaddr");
      c.value = std::move(value).value();
      auto ok = check_value(*info, c.value);
      if (!ok.ok()) return ok.error().context("invalid multiaddr");
    }
    components.push_back(std::move(c));
  }
  if (components.empty()) return Error("invalid multiaddr: no components");
  return Multiaddr(std::move(components));
}

Result<Multiaddr> Multiaddr::from_bytes(ByteView in) {
  std::vector<Component> components;
  while (!in.empty()) {
    const VarintRead code = read_uvarint(in);
    if (code.status != VarintStatus::kOk) return Error("invalid multiaddr bytes: bad protocol code");
    in = in.subspan(code.length);
    const ProtocolInfo* info = by_code(code.value);
    if (!info) return Error("invalid multiaddr bytes: unknown protocol " + std::to_string(code.value));
    // For kVariable this is a huge number for the moment, replaced by the length read below.
    std::size_t size = static_cast<std::size_t>(info->size);
    if (info->size == kVariable) {
      const VarintRead len = read_uvarint(in);
      if (len.status != VarintStatus::kOk) return Error("invalid multiaddr bytes: bad length");
      in = in.subspan(len.length);
      // The length is compared as 64 bits before the cast, which could shorten it where size_t is
      // smaller.
      if (len.value > in.size()) return Error("invalid multiaddr bytes: truncated value");
      size = static_cast<std::size_t>(len.value);
    }
    if (size > in.size()) return Error("invalid multiaddr bytes: truncated value");
    Component c{info->code, Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size))};
    in = in.subspan(size);
    auto ok = check_value(*info, c.value);
    if (!ok.ok()) return ok.error().context("invalid multiaddr bytes");
    components.push_back(std::move(c));
  }
  if (components.empty()) return Error("invalid multiaddr bytes: empty");
  return Multiaddr(std::move(components));
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += protocol_name(c.protocol);
    const ProtocolInfo* info = by_code(static_cast<std::uint64_t>(c.protocol));
    if (info && info->size != 0) {
      out += '/';
      out += c.value_text();
    }
  }
  return out;
}

Bytes Multiaddr::to_bytes() const {
  Bytes out;
  for (const auto& c : components_) {
    append_uvarint(out, static_cast<std::uint64_t>(c.protocol));
    const ProtocolInfo* info = by_code(static_cast<std::uint64_t>(c.protocol));
    // Fixed sizes go without a length, because from_bytes() takes them from the table: /tcp/4001
    // becomes the bytes 06 0f a1.
    if (info && info->size == kVariable) append_uvarint(out, c.value.size());
    append(out, c.value);
  }
  return out;
}

Multiaddr Multiaddr::with(Component c) const {
  Multiaddr copy = *this;
  copy.components_.push_back(std::move(c));
  return copy;
}

Multiaddr Multiaddr::with_peer_id(const PeerId& id) const {
  // The last p2p component stays even if it names another peer. One further in does not count, so
  // an address ending in /p2p-circuit still gets the id added.
  if (!components_.empty() && components_.back().protocol == Protocol::kP2p) return *this;
  return with(Component::p2p(id));
}

Multiaddr Multiaddr::without_peer_id() const {
  Multiaddr copy = *this;
  if (!copy.components_.empty() && copy.components_.back().protocol == Protocol::kP2p) {
    copy.components_.pop_back();
  }
  return copy;
}

std::optional<PeerId> Multiaddr::peer_id() const {
  if (components_.empty() || components_.back().protocol != Protocol::kP2p) return std::nullopt;
  // The value is checked again because components can also come straight through the constructor
  // or with(), which check nothing.
  auto id = PeerId::from_bytes(components_.back().value);
  if (!id.ok()) return std::nullopt;
  return std::move(id).value();
}

}  // namespace kovra::p2p
