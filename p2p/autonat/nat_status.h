#pragma once

#include <optional>
#include <string>

#include "p2p/core/multiaddr.h"

namespace kovra::p2p::autonat {

// What probing says about our reachability: nothing yet, reached from
// outside at an address, or not reached.
struct NatStatus {
  enum class Kind { kUnknown, kPrivate, kPublic };
  Kind kind = Kind::kUnknown;
  Multiaddr address;  // set only for kPublic

  static NatStatus unknown() { return {}; }
  static NatStatus private_() { return {Kind::kPrivate, {}}; }
  static NatStatus public_(Multiaddr a) { return {Kind::kPublic, std::move(a)}; }

  bool is_public() const { return kind == Kind::kPublic; }
  bool operator==(const NatStatus&) const = default;
};

// "Unknown", "Private" or "Public(/ip4/.../tcp/4001)": the rendering logs use.
std::string to_string(const NatStatus& s);

}  // namespace kovra::p2p::autonat
