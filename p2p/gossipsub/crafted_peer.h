#pragma once

// A gossipsub peer for tests and benches that runs no router: it writes
// whatever RPCs it is given, well-formed or hostile, on a real meshsub
// stream to a node, and decodes what the node sends it. Everything runs on
// the io_context the caller drives.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/gossipsub/codec.h"
#include "p2p/gossipsub/config.h"
#include "p2p/swarm/behaviour.h"
#include "p2p/swarm/swarm.h"

namespace kovra::p2p::gossipsub::testing {

class CraftedPeer : public Behaviour {
 public:
  explicit CraftedPeer(asio::io_context& io, Ed25519Keypair key = Ed25519Keypair::generate())
      : swarm(io.get_executor(), key), alive_(std::make_shared<bool>(true)) {
    swarm.add_behaviour(*this);
  }
  ~CraftedPeer() override {
    *alive_ = false;
    if (stream_) stream_->reset();
  }

  const PeerId& id() const { return swarm.local_peer_id(); }
  // Dialled and our sending stream open.
  bool ready() const { return stream_ != nullptr; }
  // Everything handed to send() has been written.
  bool idle() const { return !writing_ && queue_.empty(); }
  bool failed() const { return failed_; }

  // Dials node (its address need not name it) and opens our sending
  // stream once connected; poll ready().
  void connect(const Multiaddr& node) { failed_ = !swarm.dial(node).ok(); }
  void disconnect() {
    if (stream_) stream_->reset();
    stream_.reset();
    if (node_) swarm.disconnect(*node_);
  }

  // Queues the frames of count RPCs made by make(i), written in order.
  void send(std::size_t count, const std::function<pb::RPC(std::size_t)>& make) {
    for (std::size_t i = 0; i < count; ++i) queue_.push_back(encode_frame(make(i)));
    pump();
  }
  void send(const pb::RPC& rpc) {
    send(1, [&](std::size_t) { return rpc; });
  }
  // Bytes written as they are, framed or not.
  void send_raw(Bytes bytes) {
    queue_.push_back(std::move(bytes));
    pump();
  }

  // RPCs the node sent us, oldest first, unless keep_received is off; a
  // flood's answers can be many.
  std::vector<pb::RPC> received;
  bool keep_received = true;
  std::size_t rpcs_received = 0;

  void on_connection_established(const ConnectionInfo& conn) override {
    if (node_) return;
    node_ = conn.peer;
    asio::co_spawn(swarm.executor(), open(conn.peer, alive_), asio::detached);
  }
  std::vector<std::string> inbound_protocols() const override {
    return {std::string(kProtocolV12)};
  }
  void on_inbound_stream(const ConnectionInfo&, const std::string&,
                         std::shared_ptr<AsyncStream> stream) override {
    asio::co_spawn(swarm.executor(), read(std::move(stream), alive_), asio::detached);
  }

  Swarm swarm;

 private:
  asio::awaitable<void> open(PeerId peer, std::shared_ptr<bool> alive) {
    std::vector<std::string> protocols{std::string(kProtocolV12)};
    auto s = co_await swarm.open_stream(peer, std::move(protocols));
    if (!*alive) co_return;
    if (!s.ok()) {
      failed_ = true;
      co_return;
    }
    stream_ = s->stream;
    pump();
  }
  void pump() {
    if (writing_ || !stream_ || queue_.empty()) return;
    writing_ = true;
    asio::co_spawn(swarm.executor(), write(alive_), asio::detached);
  }
  asio::awaitable<void> write(std::shared_ptr<bool> alive) {
    while (!queue_.empty() && stream_) {
      Bytes batch;
      // Frames go out in writes of about 1 MiB, as a busy peer's would.
      while (!queue_.empty() && batch.size() < (1u << 20)) {
        append(batch, queue_.front());
        queue_.pop_front();
      }
      std::shared_ptr<AsyncStream> s = stream_;
      auto st = co_await s->write_all(batch);
      if (!*alive) co_return;
      if (!st.ok()) {
        failed_ = true;
        queue_.clear();
      }
    }
    writing_ = false;
  }
  asio::awaitable<void> read(std::shared_ptr<AsyncStream> stream, std::shared_ptr<bool> alive) {
    RpcReader reader;
    Bytes buf(64 * 1024);
    for (;;) {
      auto n = co_await stream->read_some(buf);
      if (!*alive) co_return;
      if (!n.ok() || *n == 0 || !reader.feed(ByteView(buf).first(*n)).ok()) break;
      while (auto rpc = reader.poll()) {
        ++rpcs_received;
        if (keep_received) received.push_back(std::move(*rpc));
      }
    }
    stream->reset();
  }

  std::optional<PeerId> node_;
  std::shared_ptr<AsyncStream> stream_;
  std::deque<Bytes> queue_;
  bool writing_ = false;
  bool failed_ = false;
  std::shared_ptr<bool> alive_;
};

}  // namespace kovra::p2p::gossipsub::testing
