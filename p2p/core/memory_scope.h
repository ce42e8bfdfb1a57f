#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace kovra::p2p {

// How much a reservation matters. Growth for speed (a wider window) is
// optional and leaves a quarter of every enclosing scope free, so that
// what a connection needs to work at all (a new stream's first window)
// still finds room after others grew.
enum class MemoryNeed { kRequired, kOptional };

// Bytes the node holds for remote peers, counted in nested scopes: the
// whole node, then one peer, then one connection (a stream's share is a
// MemoryReservation). A reservation counts in its scope and every
// enclosing one and fails, taking nothing, when any of them would pass
// its limit. A scope may also count in a scope of another tree (a
// connection in the share of its remote address, which spans peers), with
// that scope's own enclosing ones. Scopes are plain counters for one
// thread: every scope of a tree must be used on the same executor. A scope
// keeps its parent and that other scope alive.
class MemoryScope {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  // A scope of its own; limit kUnlimited counts without refusing.
  static std::shared_ptr<MemoryScope> root(std::string name, std::size_t limit = kUnlimited);
  // A scope inside this one.
  static std::shared_ptr<MemoryScope> child(std::shared_ptr<MemoryScope> parent, std::string name,
                                            std::size_t limit);
  // The same, also counted in `also` and its enclosing scopes, which must
  // share no scope with `parent`'s (each would count the bytes twice).
  static std::shared_ptr<MemoryScope> child(std::shared_ptr<MemoryScope> parent, std::shared_ptr<MemoryScope> also,
                                            std::string name, std::size_t limit);
  ~MemoryScope();
  MemoryScope(const MemoryScope&) = delete;
  MemoryScope& operator=(const MemoryScope&) = delete;

  // Counts n more bytes here and in every enclosing scope, or nothing
  // (false) when one of them has no room for them.
  bool try_reserve(std::size_t n, MemoryNeed need = MemoryNeed::kRequired);
  // Gives back n bytes reserved earlier here.
  void release(std::size_t n);
  // The most that try_reserve could take now, over this scope and all
  // enclosing ones.
  std::size_t available(MemoryNeed need = MemoryNeed::kRequired) const;

  const std::string& name() const { return name_; }
  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_; }
  // The most ever used at once.
  std::size_t peak() const { return peak_; }
  // Reservations refused because this scope was full.
  std::uint64_t refusals() const { return refusals_; }
  const MemoryScope* parent() const { return parent_.get(); }

 private:
  MemoryScope(std::shared_ptr<MemoryScope> parent, std::shared_ptr<MemoryScope> also, std::string name,
              std::size_t limit);
  std::size_t room(MemoryNeed need) const;
  // Among this scope, its enclosing ones and the others they also count
  // in, the first without room for n; null when all have room.
  MemoryScope* first_without_room(std::size_t n, MemoryNeed need);
  void add(std::size_t n);

  std::shared_ptr<MemoryScope> parent_;
  std::shared_ptr<MemoryScope> also_;
  std::string name_;
  std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  std::uint64_t refusals_ = 0;
};

// Bytes one holder (a stream's receive buffer) has reserved in a scope,
// at most its own cap, given back when the reservation ends. Move-only.
// An empty reservation (no scope) reserves nothing and refuses growth.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  MemoryReservation(std::shared_ptr<MemoryScope> scope, std::size_t cap = MemoryScope::kUnlimited)
      : scope_(std::move(scope)), cap_(cap) {}
  ~MemoryReservation() { reset(); }
  MemoryReservation(MemoryReservation&& other) noexcept;
  MemoryReservation& operator=(MemoryReservation&& other) noexcept;

  // Grows by n, or not at all (false) past the cap or the scopes' room.
  bool try_grow(std::size_t n, MemoryNeed need = MemoryNeed::kRequired);
  // Sets the size to target: shrinking always works, growing only as
  // try_grow allows (false and unchanged when it does not).
  bool resize(std::size_t target, MemoryNeed need = MemoryNeed::kRequired);
  // Gives everything back.
  void reset();

  std::size_t size() const { return size_; }
  std::size_t cap() const { return cap_; }

 private:
  std::shared_ptr<MemoryScope> scope_;
  std::size_t cap_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kovra::p2p
