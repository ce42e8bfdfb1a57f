/*
 * Renders a status by its kind; the address is read only for a public one, which alone carries it.
 */
#include "p2p/autonat/nat_status.h"

namespace kovra::p2p::autonat {

std::string to_string(const NatStatus& s) {
  switch (s.kind) {
    case NatStatus::Kind::kUnknown:
      return "Unknown";
    case NatStatus::Kind::kPrivate:
      return "Private";
    case NatStatus::Kind::kPublic:
      return "Public(" + s.address.to_string() + ")";
  }
  return "Unknown";
}

}  // namespace kovra::p2p::autonat
