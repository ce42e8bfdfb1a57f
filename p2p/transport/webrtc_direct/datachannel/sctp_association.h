#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/transport/webrtc_direct/datachannel/dcep.h"

struct socket;

namespace kovra::p2p::webrtc_direct {

using ChannelId = std::uint16_t;

// Which end of the DTLS handshake this side was. It picks the data
// channel ids: the DTLS client opens even ids, the server odd ones
// (RFC 8832 section 6). Id 0 is kept for the negotiated channel of the
// Noise handshake, so the client's first opened channel is 2.
enum class DtlsRole { kClient, kServer };

struct SctpConfig {
  // Streams asked for in each direction. Ids must stay below what both
  // sides grant; browsers grant 1024 or more.
  std::uint16_t streams = 1024;
  // usrsctp's socket buffers for the whole association. A message that
  // does not fit the send buffer is refused (would block) and the sender
  // waits for event::Writable, so nothing queues without bound.
  std::uint32_t send_buffer = 1 << 20;
  std::uint32_t receive_buffer = 1 << 20;
  // The largest data-channel message taken from the peer. Both sides
  // announce 16 KiB in their SDP; a larger message is dropped and
  // reported as oversized, so only its channel suffers.
  std::size_t max_message = 16'384;
  // The largest SCTP packet: once in a DTLS record (37 bytes more with
  // AES-GCM), UDP and IPv6, it still fits the 1,280 bytes every IPv6 path
  // carries, with 4 bytes to spare, so no datagram is ever fragmented.
  std::uint32_t mtu = 1'191;
  // Retransmission timing and how many retransmissions of one chunk end
  // the association: a peer that vanished is given up after roughly
  // max_retransmits times rto_max.
  std::chrono::milliseconds rto_initial{1'000};
  std::chrono::milliseconds rto_min{200};
  std::chrono::milliseconds rto_max{3'000};
  std::uint16_t max_retransmits = 10;
};

namespace sctp_event {
// The association is up; channels can carry data.
struct Established {};
// The peer opened a channel with DATA_CHANNEL_OPEN; it has been acked.
struct ChannelOpened {
  ChannelId id;
  std::string label;
  std::string protocol;
};
// One whole message of a channel. oversized: it was larger than
// SctpConfig::max_message and its bytes were dropped.
struct ChannelMessage {
  ChannelId id;
  Bytes data;
  bool oversized = false;
};
// The peer reset its outgoing stream of the channel: it sends nothing
// more on it, in reply to our close or on its own (RFC 8831 section 6.7;
// our side of the stream is reset in reply).
struct ChannelClosed {
  ChannelId id;
};
// Room in the send buffer again after a send that would have blocked.
struct Writable {};
// The association ended (shut down, aborted, given up on, or never
// established); nothing more comes out of it.
struct Closed {
  std::string reason;
};
}  // namespace sctp_event

using SctpEvent = std::variant<sctp_event::Established, sctp_event::ChannelOpened, sctp_event::ChannelMessage,
                               sctp_event::ChannelClosed, sctp_event::Writable, sctp_event::Closed>;

// One SCTP association (usrsctp in its AF_CONN mode, ports 5000/5000 as
// WebRTC uses) carrying WebRTC data channels, with no socket of its own:
// the SCTP packets of the peer, as DTLS decrypted them, are fed in with
// receive_packet(); the packets to send leave through the sink, for DTLS
// to encrypt. Both sides start the association (RFC 8841 lets both send
// INIT; SCTP merges the two).
//
// usrsctp is process-wide and runs without threads of its own: each
// association ticks its clock from a steady_timer on its executor. Every
// association of the process must live on one thread (the swarm's
// single-threaded executor), and every call and callback happens there;
// an association must go before its executor does.
//
// The sink and the event handler are only ever called outside usrsctp, at
// the end of the call that made their packets or events (or of a timer
// tick), so both may call back into this object. The event handler may
// even destroy it; the sink may not.
class SctpAssociation {
 public:
  using PacketSink = std::function<void(ByteView packet)>;
  using EventHandler = std::function<void(SctpEvent event)>;

  // Creates the socket and sends the INIT. Events wait in a queue until a
  // handler is set. An error when usrsctp refuses the socket or options.
  static Result<std::unique_ptr<SctpAssociation>> create(boost::asio::any_io_executor ex, DtlsRole role,
                                                         PacketSink sink, SctpConfig config = {});
  // Drops the association without a word to the peer: the sink is not
  // called from here, as its owner may be half gone. Call abort() first to
  // tell the peer.
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Delivers queued events at once and every later event as it comes.
  void set_event_handler(EventHandler handler);

  // One SCTP packet from the peer.
  void receive_packet(ByteView packet);

  // Opens a reliable, ordered channel with DATA_CHANNEL_OPEN under the
  // lowest free id of our parity. Data may follow at once (the peer need
  // not have acked). An error when no id is free under the granted
  // stream count or the association is closed.
  Result<ChannelId> open_channel(const std::string& label = {}, const std::string& protocol = {});
  // A channel both sides agreed on out of band (negotiated: true); no
  // DCEP message is sent or expected. An error when id is in use.
  Status open_negotiated_channel(ChannelId id);

  // Sends one whole message (1 to SctpConfig::max_message bytes; an
  // empty one goes as the "empty" PPID). true when it was taken, false
  // when the send buffer cannot take it now: wait for event::Writable and
  // try again. An error when the channel is not open (unknown, closing)
  // or the association is closed; nothing was sent then.
  Result<bool> send(ChannelId id, ByteView message, bool binary = true);
  // Closes a channel by resetting our outgoing stream; data already sent
  // still arrives first. The id is free again once the peer reset its
  // side too. No event follows for a channel we closed.
  void close_channel(ChannelId id);

  // Ends the association gracefully (SHUTDOWN after all data is acked);
  // event::Closed follows.
  void shutdown();
  // Ends it at once with an ABORT; event::Closed follows.
  void abort(const std::string& reason = "aborted");

  // While paused, nothing more is taken from usrsctp: its receive window
  // closes and the peer holds back. Readers that fall behind use it so
  // that received data never piles up without bound.
  void set_receive_paused(bool paused);

  bool is_established() const { return established_; }
  bool is_closed() const { return closed_; }
  DtlsRole role() const { return role_; }
  // Open channels (including negotiated ones), those being closed not
  // counted.
  std::size_t channel_count() const;
  // True while the id cannot be opened again: the channel is open, or
  // closing until both directions of its stream were reset.
  bool id_taken(ChannelId id) const { return channels_.count(id) != 0; }
  // The last send would have blocked and event::Writable has not come yet.
  bool send_blocked() const { return send_blocked_; }

 private:
  struct Channel {
    bool negotiated = false;
    bool open_pending = false;  // our DATA_CHANNEL_OPEN not yet handed to usrsctp
    bool closing = false;       // our outgoing stream reset asked for
    bool closed_by_us = false;  // we closed it first: no event for it
    bool out_reset = false;     // our outgoing stream reset done
    bool in_reset = false;      // the peer reset its outgoing stream
    Bytes partial;              // a message arriving in pieces
    bool partial_oversized = false;
  };
  struct PendingDcep {
    ChannelId id;
    Bytes message;
  };
  class Registry;
  friend class Registry;

  SctpAssociation(boost::asio::any_io_executor ex, DtlsRole role, PacketSink sink, SctpConfig config);
  Status init_socket();
  void arm_ticker();
  // Runs after every call into usrsctp: takes what usrsctp has ready,
  // sends the packets it made and delivers the events.
  void settle();
  // For calls made by the owner: packets leave at once, events are
  // delivered from a posted handler so the caller's state stays intact.
  void after_call();
  void drain_socket();
  void send_pending_dcep();
  void retry_resets();
  void on_notification(ByteView n);
  void on_data(ChannelId id, std::uint32_t ppid, ByteView data, bool end_of_message);
  void on_dcep(ChannelId id, ByteView message);
  void on_incoming_reset(ChannelId id);
  void on_outgoing_reset(ChannelId id);
  void maybe_forget(ChannelId id);
  void reset_outgoing(ChannelId id);
  Status send_raw(ChannelId id, ByteView data, std::uint32_t ppid, bool unordered, bool& would_block);
  void finish(std::string reason);
  void emit(SctpEvent e) { events_.push_back(std::move(e)); }
  void output(ByteView packet);
  void flush();

  boost::asio::any_io_executor ex_;
  DtlsRole role_;
  PacketSink sink_;
  SctpConfig config_;
  EventHandler handler_;
  // Drives usrsctp's clock while this association lives.
  boost::asio::steady_timer ticker_;
  struct socket* sock_ = nullptr;
  std::uintptr_t conn_id_ = 0;  // the AF_CONN address usrsctp knows us by
  std::unordered_map<ChannelId, Channel> channels_;
  std::uint16_t granted_out_ = 0;  // streams the peer lets us send on
  std::deque<Bytes> outbox_;
  std::deque<SctpEvent> events_;
  std::deque<PendingDcep> pending_dcep_;
  std::vector<ChannelId> resets_pending_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Bytes recv_buf_;
  bool established_ = false;
  bool closed_ = false;
  bool paused_ = false;
  bool send_blocked_ = false;
  // Writable was told in this settle() run. usrsctp may call the socket
  // writable while the message a handler then sends still does not fit;
  // told again at once, the two would take turns forever. The next packet
  // in or the next tick looks again.
  bool writable_told_ = false;
  bool settling_ = false;
  bool settle_posted_ = false;
};

}  // namespace kovra::p2p::webrtc_direct
