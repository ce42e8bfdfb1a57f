#include "p2p/gossipsub/gossipsub.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <random>

#include "p2p/core/source_address.h"
#include "p2p/core/varint.h"
#include "p2p/gossipsub/codec.h"
#include "p2p/gossipsub/signature_check.h"

namespace kovra::p2p::gossipsub {
namespace {

// Failed attempts to open our sending stream before we give up on a peer
// that is still connected.
constexpr std::size_t kMaxOpenFailures = 3;
// What one turn of the event loop reads of a peer's stream, and so
// decodes and takes on at most: a read of small messages is a few hundred
// of them, each decoded, looked up and queued for its check in that turn.
constexpr std::size_t kReadChunk = 16 * 1024;
// Messages that left the cache freed in one turn of the event loop.
constexpr std::size_t kRetiredPerTurn = 256;

std::uint64_t wall_clock_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t random_seed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

std::vector<std::string> protocol_list() {
  std::vector<std::string> out;
  for (auto p : kProtocols) out.emplace_back(p);
  return out;
}

// What the control part of rpc costs to handle: one for each entry (a
// subscription, GRAFT, PRUNE, or id of an IHAVE, IWANT or IDONTWANT), and
// one more for each KiB of its text. Counting walks the entries, not their
// bytes.
std::size_t control_units(const pb::RPC& rpc) {
  std::size_t units = 0;
  const auto text = [&units](const std::string& t) { units += 1 + t.size() / 1024; };
  for (const auto& sub : rpc.subscriptions()) text(sub.topic_id());
  if (!rpc.has_control()) return units;
  const pb::ControlMessage& c = rpc.control();
  for (const auto& g : c.graft()) text(g.topic_id());
  for (const auto& p : c.prune()) text(p.topic_id());
  for (const auto& h : c.ihave()) {
    for (const auto& id : h.message_ids()) text(id);
  }
  for (const auto& w : c.iwant()) {
    for (const auto& id : w.message_ids()) text(id);
  }
  for (const auto& d : c.idontwant()) {
    for (const auto& id : d.message_ids()) text(id);
  }
  return units;
}
}  // namespace

Gossipsub::Gossipsub(Swarm& swarm, Ed25519Keypair identity, Config config, runtime::HeapTrimmer& trimmer)
    : swarm_(swarm),
      config_(config),
      epoch_(std::chrono::steady_clock::now()),
      // The router's clock starts at one second so that zero never means
      // "now" by accident.
      router_(identity, config, random_seed(), wall_clock_ns(), 1000),
      cache_memory_(kCacheTrimAfterFreed, trimmer),
      cache_held_(cache_memory_),
      events_(swarm.waker()),
      check_space_(swarm.executor()),
      deferred_done_(swarm.executor()),
      failed_checks_(config.failed_checks_per_s, config.failed_checks_burst),
      check_rates_(config.checks_per_peer_per_s, config.checks_per_peer_burst, config.checks_per_address_per_s,
                   config.checks_per_address_burst),
      control_rates_(config.control_per_peer_per_s, config.control_per_peer_burst, config.control_per_address_per_s,
                     config.control_per_address_burst),
      alive_(std::make_shared<bool>(true)) {
  signatures_ = std::make_unique<SignatureCheck>(
      swarm.executor(), config.verification_threads, config.max_message_size,
      [this](SignatureCheck::Checked c) {
        if (c.ours) {
          std::string id = std::move(c.verdicts.at(0)->id);
          router_.publish_signed({std::move(*c.rpc.mutable_publish(0)), c.verdicts[0]->seqno, std::move(id)},
                                 now_ms());
        } else {
          // A peer that has gone keeps no account: it would never be read
          // from again, nor forgotten.
          if (peers_.count(c.peer)) failed_checks_.charge(c.peer, c.failed, now_ms());
          router_.handle_rpc(c.peer, std::move(c.rpc), now_ms(), c.verdicts);
          resume_deferred();
        }
        pump();
        check_space_.notify();
      },
      std::move(identity), config.max_failed_remembered);
  asio::co_spawn(swarm.executor(), heartbeat_loop(), asio::detached);
}

Gossipsub::~Gossipsub() {
  *alive_ = false;
  signatures_.reset();
  for (auto& [id, peer] : peers_) {
    if (peer.outbound) peer.outbound->reset();
    if (peer.inbound) peer.inbound->reset();
  }
}

std::uint64_t Gossipsub::now_ms() const {
  return 1000 + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - epoch_)
                                                .count());
}

// ---- public operations -----------------------------------------------------

bool Gossipsub::subscribe(const std::string& topic) {
  const bool changed = router_.subscribe(topic, now_ms());
  pump();
  return changed;
}

bool Gossipsub::unsubscribe(const std::string& topic) {
  const bool changed = router_.unsubscribe(topic, now_ms());
  pump();
  return changed;
}

Result<std::string> Gossipsub::publish(const std::string& topic, ByteView data) {
  // The checks happen now; the signing happens where received messages are
  // checked, in turn with them, and the message goes out once it is signed.
  auto prepared = router_.prepare_publish(topic, data);
  if (!prepared.ok()) return prepared.error();
  std::string id = prepared->id;
  signatures_->sign(std::move(prepared->message), Verified{local_peer_id(), prepared->seqno, id});
  return id;
}

std::vector<PeerId> Gossipsub::gossip_peers() const {
  std::vector<PeerId> out;
  for (const auto& [id, peer] : peers_) {
    if (peer.known_to_router) out.push_back(id);
  }
  return out;
}

std::vector<std::string> Gossipsub::inbound_protocols() const { return protocol_list(); }

// ---- connections and streams -----------------------------------------------

void Gossipsub::on_connection_established(const ConnectionInfo& conn) {
  if (conn.peer == local_peer_id()) return;
  Peer& peer = peers_[conn.peer];
  const bool first = peer.connections.empty();
  peer.connections.insert(conn.id);
  if (!first) return;
  peer.dialled = conn.endpoint.dialer;
  peer.source = conn.endpoint.is_relayed() ? std::nullopt : source_address_key(conn.endpoint.remote_address());
  peer.opening = true;
  asio::co_spawn(swarm_.executor(), open_outbound(conn.peer), asio::detached);
}

void Gossipsub::on_connection_closed(const ConnectionInfo& conn) {
  auto it = peers_.find(conn.peer);
  if (it == peers_.end()) return;
  it->second.connections.erase(conn.id);
  if (!it->second.connections.empty()) return;
  Peer& peer = it->second;
  if (peer.outbound) peer.outbound->reset();
  if (peer.inbound) peer.inbound->reset();
  if (peer.known_to_router) router_.remove_peer(conn.peer);
  failed_checks_.forget(conn.peer);
  check_rates_.forget(conn.peer);
  control_rates_.forget(conn.peer);
  peers_.erase(it);
  pump();
}

void Gossipsub::on_inbound_stream(const ConnectionInfo& conn, const std::string& protocol,
                                  std::shared_ptr<AsyncStream> stream) {
  auto it = peers_.find(conn.peer);
  Version version;
  if (it == peers_.end() || !version_of(protocol, version)) {
    stream->reset();
    return;
  }
  // One receiving stream per peer: a newer one replaces the older, which
  // is what a peer that reopens after an error expects.
  if (it->second.inbound) it->second.inbound->reset();
  it->second.inbound = stream;
  add_to_router(conn.peer, version);
  asio::co_spawn(swarm_.executor(), read_inbound(conn.peer, std::move(stream)), asio::detached);
}

void Gossipsub::add_to_router(const PeerId& id, Version version) {
  Peer& peer = peers_.at(id);
  if (peer.known_to_router) return;
  peer.known_to_router = true;
  router_.add_peer(id, version, peer.dialled);
  pump();
}

asio::awaitable<void> Gossipsub::open_outbound(PeerId id) {
  auto alive = alive_;
  auto s = co_await swarm_.open_stream(id, protocol_list());
  if (!*alive) co_return;
  auto it = peers_.find(id);
  if (it == peers_.end()) {
    if (s.ok()) s->stream->reset();
    co_return;
  }
  Peer& peer = it->second;
  peer.opening = false;
  Version version;
  if (!s.ok() || !version_of(s->protocol, version)) {
    const bool refused = !s.ok() && s.error().message() == "protocol not supported by peer";
    if (refused || ++peer.open_failures >= kMaxOpenFailures) {
      if (refused && !peer.known_to_router) events_.push(PeerNotSupported{id});
      // Nothing will carry what we would send this peer.
      peer.cannot_send = true;
      Bytes().swap(peer.queued);
      co_return;
    }
    peer.opening = true;
    asio::co_spawn(swarm_.executor(), open_outbound(id), asio::detached);
    co_return;
  }
  peer.open_failures = 0;
  peer.outbound = s->stream;
  add_to_router(id, version);
  if (!peer.writing && !peer.queued.empty()) {
    peer.writing = true;
    asio::co_spawn(swarm_.executor(), write_queue(id), asio::detached);
  }
}

asio::awaitable<void> Gossipsub::read_inbound(PeerId id, std::shared_ptr<AsyncStream> stream) {
  auto alive = alive_;
  FrameReader reader;
  Bytes buf(kReadChunk);
  for (;;) {
    // Stop reading while this peer's signature checks are behind, while it
    // owes us for forgeries, or while it or its address has had more
    // checks than their budget; the peer's stream window then pushes back
    // on it, and on nobody else.
    for (;;) {
      if (const std::uint64_t pause = read_pause_ms(id); pause != 0) {
        asio::steady_timer timer(swarm_.executor(), std::chrono::milliseconds(pause));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!*alive) co_return;
        continue;
      }
      // Nor while the router still works through this peer's big RPCs: its
      // further RPCs would only queue behind them.
      if (router_.has_deferred(id)) {
        co_await deferred_done_.wait();
        if (!*alive) co_return;
        continue;
      }
      if (signatures_->backlog(id) < config_.max_pending_checks &&
          signatures_->backlog_bytes(id) < config_.max_pending_check_bytes) {
        break;
      }
      co_await check_space_.wait();
      if (!*alive) co_return;
    }
    auto n = co_await stream->read_some(buf);
    if (!*alive) co_return;
    if (!n.ok() || *n == 0) break;
    const bool fed = reader.feed(ByteView(buf).first(*n)).ok();
    bool handled = false, refused = !fed;
    while (auto body = reader.poll()) {
      Result<pb::RPC> rpc = Error("not decoded");
      if (body->size() <= kMaxFrameDecodedInTurn) {
        rpc = decode_rpc(*body);
      } else {
        // On the decoder's thread while the loop serves the others; this
        // peer waits for it, so its RPCs stay in order.
        auto decode = [frame = Bytes(body->begin(), body->end())] { return decode_rpc(frame); };
        rpc = co_await decoder_.run(std::move(decode));
        if (!*alive) co_return;
        if (peers_.find(id) == peers_.end()) co_return;
      }
      if (!rpc.ok()) {
        refused = true;
        break;
      }
      handle_rpc(id, std::move(rpc).value());
      handled = true;
    }
    if (refused) break;
    // A read that had data waiting completes at once, so without a yield
    // a peer with a full stream window would be decoded and routed in one
    // turn of the event loop while every other connection waits; one turn
    // takes at most one read's RPCs.
    if (handled) {
      co_await asio::post(swarm_.executor(), asio::use_awaitable);
      if (!*alive) co_return;
    }
  }
  stream->reset();
  auto it = peers_.find(id);
  if (it != peers_.end() && it->second.inbound == stream) it->second.inbound.reset();
}

std::uint64_t Gossipsub::read_pause_ms(const PeerId& id) {
  const std::uint64_t now = now_ms();
  auto it = peers_.find(id);
  if (it == peers_.end()) return failed_checks_.pause_ms(id, now);
  const std::optional<Bytes>& source = it->second.source;
  return std::max({failed_checks_.pause_ms(id, now), check_rates_.pause_ms(id, source, now),
                   control_rates_.pause_ms(id, source, now)});
}

void Gossipsub::handle_rpc(const PeerId& peer, pb::RPC rpc) {
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(rpc.publish_size()));
  std::size_t checks = 0;
  for (const pb::Message& m : rpc.publish()) {
    auto id = router_.wants(m);
    checks += id ? 1 : 0;
    ids.push_back(id ? std::move(*id) : std::string());
  }
  // Charged as the checks are taken on, not as they finish: the next read
  // already waits for a peer that has just sent more than its budget.
  if (auto it = peers_.find(peer); it != peers_.end()) {
    const std::uint64_t now = now_ms();
    check_rates_.charge(peer, it->second.source, checks, now);
    const std::size_t control = control_units(rpc);
    control_units_taken_ += control;
    control_rates_.charge(peer, it->second.source, control, now);
  }
  signatures_->submit(peer, std::move(rpc), ids);
}

void Gossipsub::enqueue(const PeerId& id, const Outbound& out) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  Peer& peer = it->second;
  if (peer.cannot_send) return;
  // A peer that cannot keep up loses what does not fit; gossip recovers
  // it, and our memory stays bounded.
  const auto fits = [&](std::size_t frame) {
    return peer.queued.size() + frame <= config_.max_send_queue_bytes;
  };
  const std::size_t size = out.body_size();
  if (size + 10 <= kMaxRpcFrame) {
    // The common case, one frame: encoded straight into the queue.
    if (fits(uvarint_size(size) + size)) out.append_frame(peer.queued);
  } else {
    for (const Bytes& frame : encode_frames(out.to_rpc(), kMaxRpcFrame)) {
      if (fits(frame.size())) append(peer.queued, frame);
    }
  }
  if (peer.outbound && !peer.writing && !peer.queued.empty()) {
    peer.writing = true;
    asio::co_spawn(swarm_.executor(), write_queue(id), asio::detached);
  }
}

asio::awaitable<void> Gossipsub::write_queue(PeerId id) {
  // Buffers beyond this are freed after their write rather than kept for
  // the next: a burst must not pin its peak for the connection's lifetime.
  constexpr std::size_t kKeptCapacity = 1 << 20;
  auto alive = alive_;
  Bytes batch;
  if (auto it = peers_.find(id); it != peers_.end()) batch = std::move(it->second.spare);
  for (;;) {
    auto it = peers_.find(id);
    if (it == peers_.end()) co_return;
    Peer& peer = it->second;
    if (peer.queued.empty() || !peer.outbound) {
      peer.writing = false;
      peer.spare = std::move(batch);
      co_return;
    }
    // Everything queued goes out in one write: far fewer muxer frames and
    // syscalls than one write per RPC. The batch is ours while the write is
    // out, so the peer may go away meanwhile.
    batch.clear();
    std::swap(batch, peer.queued);
    std::shared_ptr<AsyncStream> stream = peer.outbound;
    auto st = co_await stream->write_all(batch);
    if (!*alive) co_return;
    if (batch.capacity() > kKeptCapacity) Bytes().swap(batch);
    if (st.ok()) continue;
    it = peers_.find(id);
    if (it == peers_.end()) co_return;
    Peer& still = it->second;
    still.writing = false;
    if (still.outbound == stream) still.outbound.reset();
    stream->reset();
    // The batch is lost with the stream; open a new one if the peer stays.
    if (!still.opening && !still.connections.empty() && ++still.open_failures < kMaxOpenFailures) {
      still.opening = true;
      asio::co_spawn(swarm_.executor(), open_outbound(id), asio::detached);
    } else if (!still.opening) {
      still.cannot_send = true;
      Bytes().swap(still.queued);
    }
    co_return;
  }
}

// ---- router plumbing -------------------------------------------------------

asio::awaitable<void> Gossipsub::heartbeat_loop() {
  auto alive = alive_;
  asio::steady_timer timer(swarm_.executor());
  for (;;) {
    const std::uint64_t now = now_ms();
    const std::uint64_t due = router_.next_heartbeat_ms();
    if (due <= now) {
      router_.heartbeat(now);
      check_rates_.prune(now);
      control_rates_.prune(now);
      pump();
      // What left the cache is freed a slice a turn: under a flood a
      // window holds thousands of messages, and freeing them in one go
      // held every connection for tens of milliseconds once a second.
      while (router_.release_retired(kRetiredPerTurn)) {
        co_await asio::post(swarm_.executor(), asio::use_awaitable);
        if (!*alive) co_return;
      }
      cache_held_.set(router_.cached_bytes() + router_.seen().memory_bytes());
      continue;
    }
    timer.expires_after(std::chrono::milliseconds(due - now));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!*alive) co_return;
  }
}

void Gossipsub::resume_deferred() {
  if (resuming_ || !router_.has_deferred()) return;
  resuming_ = true;
  asio::co_spawn(swarm_.executor(), deferred_loop(), asio::detached);
}

asio::awaitable<void> Gossipsub::deferred_loop() {
  auto alive = alive_;
  // Each slice in a turn of its own, so that other peers' reads, the
  // heartbeat and the node's other work run in between.
  for (bool more = true; more;) {
    co_await asio::post(swarm_.executor(), asio::use_awaitable);
    if (!*alive) co_return;
    more = router_.resume(now_ms());
    pump();
    deferred_done_.notify();
  }
  resuming_ = false;
}

void Gossipsub::pump() {
  for (;;) {
    auto out = router_.poll_outbound();
    if (!out) break;
    enqueue(out->peer, *out);
  }
  for (;;) {
    auto e = router_.poll_event();
    if (!e) break;
    events_.push(std::move(*e));
  }
}

}  // namespace kovra::p2p::gossipsub
