#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>

namespace kovra::p2p {

// Inbound handshakes under way, in all and by source address, so that a
// listener can hold each source to a share of its slots. A source leaves
// the table when its last handshake ends, so nothing stays behind per
// address. Every remove() must match an earlier add() of the same address.
class HandshakeCounts {
 public:
  using Address = boost::asio::ip::address;

  std::size_t total() const { return total_; }
  std::size_t from(const Address& source) const {
    auto it = by_source_.find(source);
    return it == by_source_.end() ? 0 : it->second;
  }
  // True when one more from source stays within both bounds.
  bool has_room(const Address& source, std::size_t max_total, std::size_t max_per_source) const {
    return total_ < max_total && from(source) < max_per_source;
  }
  void add(const Address& source) {
    ++total_;
    ++by_source_[source];
  }
  void remove(const Address& source) {
    auto it = by_source_.find(source);
    if (it == by_source_.end()) return;
    --total_;
    if (--it->second == 0) by_source_.erase(it);
  }

 private:
  std::size_t total_ = 0;
  std::map<Address, std::size_t> by_source_;
};

}  // namespace kovra::p2p
