#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/core/peer_id.h"

namespace kovra::p2p {

// Multiaddr protocol codes (the multicodec table).
enum class Protocol : std::uint32_t {
  kIp4 = 4,
  kTcp = 6,
  kIp6 = 41,
  kIp6zone = 42,
  kDns = 53,
  kDns4 = 54,
  kDns6 = 55,
  kDnsaddr = 56,
  kUdp = 273,
  kWebrtcDirect = 280,
  kWebrtc = 281,
  kP2pCircuit = 290,
  kP2p = 421,
  kTls = 448,
  kSni = 449,
  kNoise = 454,
  kQuic = 460,
  kQuicV1 = 461,
  kWebtransport = 465,
  kCerthash = 466,
  kWs = 477,
  kWss = 478,
};

// Name of a protocol code as written in text multiaddrs ("ip4", "quic-v1").
std::string_view protocol_name(Protocol p);

// One "/name/value" step of a multiaddr. value holds the binary form
// (4 bytes for ip4, 2 big-endian bytes for a port, the peer id multihash
// for p2p, nothing for ws and the like).
struct Component {
  Protocol protocol;
  Bytes value;

  static Component ip4(std::uint32_t host_order_address);
  static Component tcp(std::uint16_t port);
  static Component udp(std::uint16_t port);
  static Component dns(Protocol which, std::string_view host);
  static Component p2p(const PeerId& id);
  static Component bare(Protocol p) { return Component{p, {}}; }

  // The value as text ("127.0.0.1", "4001", "12D3KooW..."); empty for
  // protocols without a value.
  std::string value_text() const;
  // The port of a tcp or udp component.
  std::uint16_t port() const;

  bool operator==(const Component&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  explicit Multiaddr(std::vector<Component> components) : components_(std::move(components)) {}

  // "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooW..."; "/ipfs/" reads as "/p2p/".
  static Result<Multiaddr> parse(std::string_view text);
  // The binary form: per component a code varint, then the value (with a
  // length varint for variable-size values).
  static Result<Multiaddr> from_bytes(ByteView in);

  std::string to_string() const;
  Bytes to_bytes() const;

  const std::vector<Component>& components() const { return components_; }
  bool empty() const { return components_.empty(); }

  // A copy with c appended.
  Multiaddr with(Component c) const;
  // A copy ending in /p2p/<id> unless it already ends in a p2p component.
  Multiaddr with_peer_id(const PeerId& id) const;
  // A copy without a trailing /p2p/<id>.
  Multiaddr without_peer_id() const;
  // The id of the last component when it is p2p.
  std::optional<PeerId> peer_id() const;

  bool operator==(const Multiaddr&) const = default;
  auto operator<=>(const Multiaddr& o) const { return to_bytes() <=> o.to_bytes(); }

 private:
  std::vector<Component> components_;
};

}  // namespace kovra::p2p
