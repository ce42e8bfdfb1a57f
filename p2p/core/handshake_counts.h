#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>

#include "runtime/ip_source.h"

namespace kovra::p2p {

// Inbound handshakes under way, or inbound connections open, in all and
// by source, so that a listener can hold each source to a share of its
// slots. A source is an IPv4 address, or an IPv6 address's /64 (one host
// can pick any address within its /64). A source leaves the table when its
// last entry ends, so nothing stays behind per address. Every remove()
// must match an earlier add() of the same address.
class SourceCounts {
 public:
  using Address = boost::asio::ip::address;

  std::size_t total() const { return total_; }
  std::size_t from(const Address& source) const {
    auto it = by_source_.find(runtime::source_key(source));
    return it == by_source_.end() ? 0 : it->second;
  }
  // True when one more from source stays within both bounds.
  bool has_room(const Address& source, std::size_t max_total, std::size_t max_per_source) const {
    return total_ < max_total && from(source) < max_per_source;
  }
  void add(const Address& source) {
    ++total_;
    ++by_source_[runtime::source_key(source)];
  }
  void remove(const Address& source) {
    auto it = by_source_.find(runtime::source_key(source));
    if (it == by_source_.end()) return;
    --total_;
    if (--it->second == 0) by_source_.erase(it);
  }

 private:
  std::size_t total_ = 0;
  std::map<Address, std::size_t> by_source_;
};

// The handshakes of a listener are counted the same way.
using HandshakeCounts = SourceCounts;

}  // namespace kovra::p2p
