#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "p2p/core/async_stream.h"
#include "p2p/core/deadline.h"
#include "p2p/core/muxed_connection.h"
#include "p2p/transport/webrtc_direct/datachannel/channel_state.h"
#include "p2p/transport/webrtc_direct/datachannel/sctp_association.h"

namespace kovra::p2p::webrtc_direct {

class DataChannelConnection;

struct DataChannelConfig {
  // Channels open at once, ours and the peer's together (the handshake
  // channel not counted). open_stream() fails past it, and channels the
  // peer opens past it are closed again at once.
  std::size_t max_channels = 256;
  // Received bytes one stream holds for its reader, and all streams
  // together, before the association stops taking data from the peer
  // (its SCTP receive window then closes). One slow reader so holds back
  // the whole connection rather than growing memory without bound.
  std::size_t stream_unread_limit = 1 << 20;
  std::size_t connection_unread_limit = 8 << 20;
  // How long a stream that ended both ways waits for the FIN_ACK of its
  // FIN before its channel is closed anyway (peers that never send one).
  std::chrono::milliseconds fin_ack_timeout{5'000};
  SctpConfig sctp;
};

// One libp2p stream: one data channel with the libp2p message framing.
// Writes are cut into frames of at most 16 KiB and wait while the SCTP
// send buffer is full. close_write() sends FIN; the channel itself is
// closed once both sides ended and our FIN was acknowledged. Dropping the
// stream before it ended both ways resets it.
class DataChannelStream : public AsyncStream {
 public:
  DataChannelStream(std::shared_ptr<DataChannelConnection> conn, ChannelId id, std::uint64_t serial);
  ~DataChannelStream() override;

  asio::awaitable<Status> write_all(ByteView data) override;
  asio::awaitable<Status> close_write() override;
  void reset() override;
  bool is_reset() const override;
  // Tells the peer we read nothing more (STOP_SENDING); unread data is
  // dropped and later data discarded.
  void stop_reading();
  ChannelId id() const { return id_; }

 protected:
  asio::awaitable<Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override;

 private:
  friend class DataChannelConnection;
  std::shared_ptr<DataChannelConnection> conn_;
  ChannelId id_;
  // Which use of the channel id this stream is: ids are reused once a
  // channel closed, while its stream may live on.
  std::uint64_t serial_;
  Signal readable_;
  Signal writable_;
};

// A WebRTC-direct connection after DTLS, as the swarm sees it: every
// stream is a data channel of one SCTP association. The DTLS layer feeds
// the decrypted SCTP packets in with receive_packet() and encrypts what
// comes out of the sink. Before start(), the negotiated channel 0 is
// available as handshake_stream() for the Noise handshake; once Noise is
// done, close_handshake_stream() closes it, and start() lets the
// swarm's streams flow. Channels the peer opens before start() are held
// and handed over by start(). Lives on the swarm's executor. The inbound
// and closed handlers may drop the last reference to the connection.
class DataChannelConnection : public MuxedConnection, public std::enable_shared_from_this<DataChannelConnection> {
 public:
  static Result<std::shared_ptr<DataChannelConnection>> create(asio::any_io_executor ex, DtlsRole role,
                                                               SctpAssociation::PacketSink sink,
                                                               DataChannelConfig config = {});
  ~DataChannelConnection() override;

  // One decrypted SCTP packet from the peer.
  void receive_packet(ByteView packet);

  // The framed stream of the negotiated channel 0 (the same object each
  // time until it is closed; null after close_handshake_stream()).
  std::shared_ptr<AsyncStream> handshake_stream();
  // The id of the negotiated handshake channel.
  static constexpr ChannelId kHandshakeChannel = 0;
  // Closes channel 0 by an SCTP stream reset, with no framing flags, as
  // the peer expects after the handshake.
  void close_handshake_stream();
  // For the side that wrote the handshake's last message: the peer may
  // still be reading it, and some peers drop what they have not read yet
  // when the channel closes under them. Channel 0 is so closed only once
  // the peer shows it is past the handshake (it opens a channel or sends
  // on one) or after the grace time, whichever comes first. The handshake
  // stream may be dropped meanwhile; what the peer still sends on
  // channel 0 is discarded.
  void close_handshake_stream_after_peer_moves_on(std::chrono::milliseconds grace);

  void start(InboundHandler on_inbound, ClosedHandler on_closed) override;
  // What the association holds for the peer counts in scope, which the
  // caller shares with the connection's peer and the whole node: usrsctp's
  // receive buffer (the peer may fill it whatever we read), reserved at
  // once, and what waits unread on the channels, reserved before usrsctp
  // hands it over. Without room for what it already holds the connection
  // is aborted; without room for the next message, receiving pauses (the
  // SCTP window closes) until there is. Without a scope the connection
  // counts in one of its own that never refuses.
  void limit_memory(std::shared_ptr<MemoryScope> scope) override;
  const MemoryScope& memory() const { return *scope_; }
  // An error past max_channels, when no channel id is free, or once the
  // connection is closed.
  Result<std::shared_ptr<AsyncStream>> open_stream() override;
  // Shuts the association down (SHUTDOWN, then DTLS may close); every
  // stream ends.
  void close() override;
  // Ends everything at once, for when the layer below is gone (DTLS
  // closed or failed, ICE lost the peer): an ABORT goes to the sink in
  // case it still reaches the peer, every stream ends, on_closed follows.
  void abort(const std::string& reason);
  // Streams open for the swarm (not the handshake channel).
  std::size_t stream_count() const override;
  bool is_closed() const override { return closing_ || assoc_->is_closed(); }

  bool is_established() const { return assoc_->is_established(); }
  // True while the association still holds the channel id (open or in
  // its closing handshake), so that neither side may open it anew.
  bool channel_id_taken(ChannelId id) const { return assoc_->id_taken(id); }
  DtlsRole role() const { return assoc_->role(); }

 private:
  friend class DataChannelStream;
  struct Entry {
    ChannelState state;
    std::uint64_t serial = 0;
    DataChannelStream* stream = nullptr;  // null once the owner dropped it
    std::unique_ptr<Deadline> fin_ack_wait;
    bool fin_ack_timed_out = false;
    bool channel_closed = false;  // close_channel() done or the channel gone
    // Opened by the peer before start(): its stream is made by start(),
    // so that nothing holds the connection alive before then.
    bool awaiting_start = false;
    bool owned() const { return stream != nullptr || awaiting_start; }
    explicit Entry(std::size_t unread_limit) : state(unread_limit) {}
  };

  DataChannelConnection(asio::any_io_executor ex, DataChannelConfig config);
  void on_event(SctpEvent e);
  void on_message(ChannelId id, Bytes data, bool oversized);
  std::shared_ptr<DataChannelStream> adopt(ChannelId id, Entry& e);
  Entry* find(ChannelId id);
  // The entry of one stream, live or retired.
  Entry* find(const DataChannelStream& s);
  // True when the stream's channel is still the one open on its id.
  bool is_live(const DataChannelStream& s);
  Entry& add_entry(ChannelId id);
  // A channel that closed while its stream lives on leaves the id free:
  // the peer may open a new channel on it at once.
  void retire(ChannelId id);
  // Sends what control messages the channel has queued, and closes the
  // channel once it is done with nothing left to send.
  void settle(ChannelId id);
  void settle_all();
  void wake(ChannelId id);
  void wake_all();
  void release(const DataChannelStream& s);
  void forget(ChannelId id);
  // The peer moved on (or the grace time is up): channel 0 closes now.
  void end_handshake_linger();
  void update_receive_pause();
  void on_association_closed(const std::string& reason);
  // Sends one framed message; true when usrsctp took it.
  Result<bool> send_message(ChannelId id, ByteView message);

  asio::any_io_executor ex_;
  DataChannelConfig config_;
  std::shared_ptr<MemoryScope> scope_;
  MemoryReservation receive_buffer_;
  // What waits unread on all channels, and room for one more message.
  MemoryReservation unread_;
  // Set while receiving is paused for want of room that only others can
  // give back: the pause is looked at again when it fires.
  std::unique_ptr<Deadline> room_retry_;
  std::unique_ptr<SctpAssociation> assoc_;
  std::unordered_map<ChannelId, Entry> entries_;  // channels in use, by id
  std::unordered_map<std::uint64_t, Entry> retired_;  // closed, stream still held, by serial
  std::uint64_t next_serial_ = 1;
  std::weak_ptr<DataChannelStream> handshake_;
  bool handshake_closed_ = false;
  // Set while channel 0 waits for the peer to move on before it closes.
  std::unique_ptr<Deadline> handshake_linger_;
  // Opened by the peer before start(), in order: id and serial.
  std::vector<std::pair<ChannelId, std::uint64_t>> early_;
  InboundHandler on_inbound_;
  ClosedHandler on_closed_;
  bool started_ = false;
  bool closing_ = false;
  bool closed_reported_ = false;
};

}  // namespace kovra::p2p::webrtc_direct
