#include "p2p/transport/webrtc_direct/datachannel/sctp_association.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>

#include "p2p/transport/webrtc_direct/datachannel/crc32c.h"

namespace kovra::p2p::webrtc_direct {

namespace asio = boost::asio;

namespace {

// WebRTC runs SCTP on port 5000 at both ends (RFC 8841 lets the SDP
// change it; no libp2p peer does).
constexpr std::uint16_t kSctpPort = 5000;
// usrsctp's timers advance in these steps while any association lives.
constexpr std::chrono::milliseconds kTick{10};
// The SCTP common header (ports, verification tag, checksum).
constexpr std::uint32_t kCommonHeader = 12;
// One recvv takes at most this much; longer messages arrive in pieces.
constexpr std::size_t kReceiveChunk = 64 * 1024;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

sockaddr_conn conn_address(std::uintptr_t id) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(kSctpPort);
  a.sconn_addr = reinterpret_cast<void*>(id);
  return a;
}

template <typename T>
bool set_option(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

}  // namespace

// The process-wide side of usrsctp: it is started once, knows every live
// association by its AF_CONN address, routes the packets usrsctp makes to
// their association and drives usrsctp's timers while any association
// lives. Left alive to the end of the process, as usrsctp is.
class SctpAssociation::Registry {
 public:
  static Registry& get() {
    static Registry* registry = new Registry();
    return *registry;
  }

  std::uintptr_t add(SctpAssociation* a) {
    const std::uintptr_t id = next_id_++;
    if (live_.empty()) last_advance_ = std::chrono::steady_clock::now();
    live_[id] = a;
    return id;
  }

  void remove(std::uintptr_t id) { live_.erase(id); }

  // Moves usrsctp's clock on to now. Every association ticks on its own
  // timer, so usrsctp's time never depends on one executor staying alive;
  // the clock itself is shared, so ticks of several associations add up
  // to real time, not more.
  void advance() {
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_advance_);
    if (elapsed.count() <= 0) return;
    // Whole milliseconds only; the rest counts towards the next tick.
    last_advance_ += elapsed;
    usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
    // Timers of other associations may have made packets (retransmissions);
    // they leave now rather than at their own next tick.
    std::vector<std::uintptr_t> ids;
    for (const auto& [id, a] : live_) {
      if (!a->outbox_.empty()) ids.push_back(id);
    }
    for (auto id : ids) {
      auto it = live_.find(id);
      if (it != live_.end()) it->second->settle();
    }
  }

 private:
  Registry() {
    usrsctp_init_nothreads(0, &Registry::on_output, nullptr);
    // No IP layer is below us: addresses never change, and ECN has no IP
    // header to mark.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auto_asconf(0);
    // Stream resets close data channels.
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    usrsctp_sysctl_set_sctp_enable_sack_immediately(1);
    // usrsctp's checksum is a byte-at-a-time table walk, a quarter of all
    // the CPU a busy association spends. Outgoing packets get theirs from
    // the processor's CRC32 instruction in output(); incoming ones are
    // not checked again, as DTLS has authenticated every record.
    usrsctp_enable_crc32c_offload();
  }

  static int on_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
    auto& self = get();
    auto it = self.live_.find(reinterpret_cast<std::uintptr_t>(addr));
    // Packets of an association already gone (its ABORT) are dropped.
    if (it != self.live_.end()) it->second->output(ByteView(static_cast<const std::uint8_t*>(buffer), length));
    return 0;
  }

  std::unordered_map<std::uintptr_t, SctpAssociation*> live_;
  std::uintptr_t next_id_ = 1;
  std::chrono::steady_clock::time_point last_advance_;
};

SctpAssociation::SctpAssociation(asio::any_io_executor ex, DtlsRole role, PacketSink sink, SctpConfig config)
    : ex_(std::move(ex)),
      role_(role),
      sink_(std::move(sink)),
      config_(config),
      ticker_(ex_),
      recv_buf_(kReceiveChunk) {}

void SctpAssociation::arm_ticker() {
  ticker_.expires_after(kTick);
  ticker_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (ec || !*alive) return;
    auto keep = alive;
    Registry::get().advance();
    if (!*keep) return;  // a handler destroyed us
    settle();
    if (*keep) arm_ticker();
  });
}

Result<std::unique_ptr<SctpAssociation>> SctpAssociation::create(asio::any_io_executor ex, DtlsRole role,
                                                                 PacketSink sink, SctpConfig config) {
  std::unique_ptr<SctpAssociation> a(new SctpAssociation(std::move(ex), role, std::move(sink), config));
  a->conn_id_ = Registry::get().add(a.get());
  usrsctp_register_address(reinterpret_cast<void*>(a->conn_id_));
  if (auto st = a->init_socket(); !st.ok()) return st.error().context("cannot start the SCTP association");
  a->arm_ticker();
  a->after_call();
  return a;
}

Status SctpAssociation::init_socket() {
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!sock_) return Error(errno_text("usrsctp_socket"));
  if (usrsctp_set_non_blocking(sock_, 1) != 0) return Error(errno_text("non-blocking"));
  // Closing the socket aborts the association rather than lingering.
  const linger no_linger{1, 0};
  if (!set_option(sock_, SOL_SOCKET, SO_LINGER, no_linger)) return Error(errno_text("SO_LINGER"));
  const int send_buffer = static_cast<int>(config_.send_buffer);
  const int receive_buffer = static_cast<int>(config_.receive_buffer);
  if (!set_option(sock_, SOL_SOCKET, SO_SNDBUF, send_buffer)) return Error(errno_text("SO_SNDBUF"));
  if (!set_option(sock_, SOL_SOCKET, SO_RCVBUF, receive_buffer)) return Error(errno_text("SO_RCVBUF"));
  const sctp_assoc_value resets{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ};
  if (!set_option(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, resets)) {
    return Error(errno_text("SCTP_ENABLE_STREAM_RESET"));
  }
  // Small libp2p messages (multistream-select, acks) go out at once.
  const int on = 1;
  if (!set_option(sock_, IPPROTO_SCTP, SCTP_NODELAY, on)) return Error(errno_text("SCTP_NODELAY"));
  // The stream id and PPID of every message: they name its channel and kind.
  if (!set_option(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on)) return Error(errno_text("SCTP_RECVRCVINFO"));
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_STREAM_CHANGE_EVENT,
                             SCTP_SENDER_DRY_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
    ::sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    if (!set_option(sock_, IPPROTO_SCTP, SCTP_EVENT, ev)) return Error(errno_text("SCTP_EVENT"));
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = config_.streams;
  init.sinit_max_instreams = config_.streams;
  if (!set_option(sock_, IPPROTO_SCTP, SCTP_INITMSG, init)) return Error(errno_text("SCTP_INITMSG"));
  sctp_rtoinfo rto{};
  rto.srto_initial = static_cast<std::uint32_t>(config_.rto_initial.count());
  rto.srto_min = static_cast<std::uint32_t>(config_.rto_min.count());
  rto.srto_max = static_cast<std::uint32_t>(config_.rto_max.count());
  if (!set_option(sock_, IPPROTO_SCTP, SCTP_RTOINFO, rto)) return Error(errno_text("SCTP_RTOINFO"));
  sctp_assocparams assoc{};
  assoc.sasoc_asocmaxrxt = config_.max_retransmits;
  if (!set_option(sock_, IPPROTO_SCTP, SCTP_ASSOCINFO, assoc)) return Error(errno_text("SCTP_ASSOCINFO"));
  // DTLS must not be fragmented by IP, so the path MTU is fixed rather
  // than probed.
  sctp_paddrparams paddr{};
  paddr.spp_flags = SPP_PMTUD_DISABLE;
  // usrsctp fills an AF_CONN path MTU with chunks and puts the 12-byte
  // common header on top, so the packet limit is asked for less that.
  paddr.spp_pathmtu = config_.mtu - kCommonHeader;
  if (!set_option(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, paddr)) {
    return Error(errno_text("SCTP_PEER_ADDR_PARAMS"));
  }
  auto local = conn_address(conn_id_);
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Error(errno_text("bind"));
  auto remote = conn_address(conn_id_);
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
    return Error(errno_text("connect"));
  }
  return ok_status();
}

SctpAssociation::~SctpAssociation() {
  *alive_ = false;
  auto& registry = Registry::get();
  // Forgotten first, so the ABORT that closing makes goes nowhere.
  registry.remove(conn_id_);
  if (sock_) usrsctp_close(sock_);
  usrsctp_deregister_address(reinterpret_cast<void*>(conn_id_));
}

void SctpAssociation::set_event_handler(EventHandler handler) {
  handler_ = std::move(handler);
  if (!events_.empty()) after_call();
}

void SctpAssociation::receive_packet(ByteView packet) {
  if (!sock_ || packet.empty()) return;
  usrsctp_conninput(reinterpret_cast<void*>(conn_id_), packet.data(), packet.size(), 0);
  settle();
}

void SctpAssociation::settle() {
  if (settling_) return;  // the outer run picks up what this call made
  settling_ = true;
  writable_told_ = false;
  auto alive = alive_;
  for (;;) {
    drain_socket();
    if (established_) {
      send_pending_dcep();
      retry_resets();
    }
    flush();
    if (events_.empty() || !handler_) break;
    auto e = std::move(events_.front());
    events_.pop_front();
    handler_(std::move(e));
    if (!*alive) return;
  }
  settling_ = false;
}

void SctpAssociation::after_call() {
  flush();
  if (events_.empty() || !handler_ || settle_posted_) return;
  settle_posted_ = true;
  asio::post(ex_, [this, alive = alive_] {
    if (!*alive) return;
    settle_posted_ = false;
    settle();
  });
}

void SctpAssociation::output(ByteView packet) {
  auto& copy = outbox_.emplace_back(packet.begin(), packet.end());
  stamp_sctp_checksum(copy);
}

void SctpAssociation::flush() {
  while (!outbox_.empty()) {
    Bytes packet = std::move(outbox_.front());
    outbox_.pop_front();
    if (sink_) sink_(packet);
  }
}

void SctpAssociation::drain_socket() {
  while (sock_ && !paused_) {
    sockaddr_conn from{};
    socklen_t from_len = sizeof from;
    sctp_rcvinfo info{};
    socklen_t info_len = sizeof info;
    unsigned int info_type = SCTP_RECVV_NOINFO;
    int flags = 0;
    const ssize_t n = usrsctp_recvv(sock_, recv_buf_.data(), recv_buf_.size(), reinterpret_cast<sockaddr*>(&from),
                                    &from_len, &info, &info_len, &info_type, &flags);
    if (n < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINPROGRESS || errno == ENOTCONN) break;
      finish(errno_text("SCTP receive"));
      break;
    }
    if (n == 0) {
      if (established_ || closed_) finish("the peer shut the association down");
      break;
    }
    ByteView data(recv_buf_.data(), static_cast<std::size_t>(n));
    if (flags & MSG_NOTIFICATION) {
      on_notification(data);
      continue;
    }
    if (info_type != SCTP_RECVV_RCVINFO) continue;
    on_data(info.rcv_sid, ntohl(info.rcv_ppid), data, (flags & MSG_EOR) != 0);
  }
  if (send_blocked_ && !writable_told_ && sock_ && (usrsctp_get_events(sock_) & SCTP_EVENT_WRITE)) {
    send_blocked_ = false;
    writable_told_ = true;
    emit(sctp_event::Writable{});
  }
}

void SctpAssociation::on_notification(ByteView n) {
  if (n.size() < sizeof(sctp_notification::sctp_tlv)) return;
  sctp_notification note{};
  std::memcpy(&note, n.data(), std::min(n.size(), sizeof note));
  switch (note.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      const auto& c = note.sn_assoc_change;
      if (c.sac_state == SCTP_COMM_UP && !established_ && !closed_) {
        established_ = true;
        granted_out_ = c.sac_outbound_streams;
        emit(sctp_event::Established{});
      } else if (c.sac_state == SCTP_COMM_LOST) {
        finish("SCTP association lost");
      } else if (c.sac_state == SCTP_SHUTDOWN_COMP) {
        finish("SCTP association shut down");
      } else if (c.sac_state == SCTP_CANT_STR_ASSOC) {
        finish("SCTP association could not be established");
      }
      break;
    }
    case SCTP_STREAM_CHANGE_EVENT:
      granted_out_ = note.sn_strchange_event.strchange_outstrms;
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& r = note.sn_strreset_event;
      if (r.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) break;
      const std::size_t header = offsetof(sctp_stream_reset_event, strreset_stream_list);
      const std::size_t length = std::min<std::size_t>(r.strreset_length, n.size());
      for (std::size_t at = header; at + 2 <= length; at += 2) {
        std::uint16_t id;
        std::memcpy(&id, n.data() + at, 2);
        if (r.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) on_incoming_reset(id);
        if (r.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) on_outgoing_reset(id);
      }
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      if (send_blocked_) {
        send_blocked_ = false;
        emit(sctp_event::Writable{});
      }
      break;
    case SCTP_PARTIAL_DELIVERY_EVENT: {
      const auto& p = note.sn_pdapi_event;
      if (p.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
        if (auto it = channels_.find(static_cast<ChannelId>(p.pdapi_stream)); it != channels_.end()) {
          it->second.partial.clear();
          it->second.partial_oversized = false;
        }
      }
      break;
    }
    default:
      break;
  }
}

void SctpAssociation::on_data(ChannelId id, std::uint32_t ppid, ByteView data, bool end_of_message) {
  auto it = channels_.find(id);
  if (it == channels_.end()) {
    // Only a DATA_CHANNEL_OPEN may name a channel we do not know yet; it
    // is small enough to come whole.
    if (ppid == static_cast<std::uint32_t>(Ppid::kDcep) && end_of_message) on_dcep(id, data);
    return;
  }
  Channel& ch = it->second;
  ByteView message = data;
  bool oversized = false;
  if (!end_of_message || !ch.partial.empty() || ch.partial_oversized) {
    if (!ch.partial_oversized) {
      if (ch.partial.size() + data.size() > config_.max_message) {
        ch.partial_oversized = true;
        ch.partial.clear();
      } else {
        append(ch.partial, data);
      }
    }
    if (!end_of_message) return;
    oversized = ch.partial_oversized;
    ch.partial_oversized = false;
  } else if (data.size() > config_.max_message) {
    oversized = true;
  }
  Bytes whole = ch.partial.empty() ? Bytes(message.begin(), message.end()) : std::move(ch.partial);
  ch.partial.clear();
  if (ch.in_reset) return;
  switch (static_cast<Ppid>(ppid)) {
    case Ppid::kDcep:
      if (!oversized) on_dcep(id, whole);
      break;
    case Ppid::kString:
    case Ppid::kBinary:
      if (oversized) whole.clear();
      emit(sctp_event::ChannelMessage{id, std::move(whole), oversized});
      break;
    case Ppid::kStringEmpty:
    case Ppid::kBinaryEmpty:
      emit(sctp_event::ChannelMessage{id, {}, false});
      break;
    default:
      break;  // a PPID data channels do not use
  }
}

void SctpAssociation::on_dcep(ChannelId id, ByteView message) {
  auto parsed = parse_dcep(message);
  if (!parsed.ok()) return;
  if (parsed->is_ack) return;  // we always send ordered, so the ack changes nothing
  if (channels_.count(id) != 0) return;  // a second open of a live channel
  const bool ours_even = role_ == DtlsRole::kClient;
  const bool id_even = id % 2 == 0;
  // The peer may only open ids of its own parity, and data of a libp2p
  // stream must arrive whole and in order: anything else is closed again.
  const bool acceptable = id_even != ours_even && parsed->open.type == ChannelType::kReliable;
  Channel& ch = channels_[id];
  if (!acceptable) {
    ch.closing = true;
    ch.closed_by_us = true;
    reset_outgoing(id);
    return;
  }
  pending_dcep_.push_back({id, encode_dcep_ack()});
  emit(sctp_event::ChannelOpened{id, parsed->open.label, parsed->open.protocol});
}

void SctpAssociation::send_pending_dcep() {
  while (!pending_dcep_.empty() && !closed_) {
    auto& p = pending_dcep_.front();
    auto it = channels_.find(p.id);
    if (it == channels_.end() || it->second.closing) {
      pending_dcep_.pop_front();
      continue;
    }
    bool would_block = false;
    if (!send_raw(p.id, p.message, static_cast<std::uint32_t>(Ppid::kDcep), false, would_block).ok()) {
      pending_dcep_.pop_front();
      continue;
    }
    if (would_block) break;
    if (it->second.open_pending) {
      it->second.open_pending = false;
      // Its writer waited for the open to go first.
      emit(sctp_event::Writable{});
    }
    pending_dcep_.pop_front();
  }
}

void SctpAssociation::on_incoming_reset(ChannelId id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  Channel& ch = it->second;
  ch.in_reset = true;
  ch.partial.clear();
  if (!ch.closing) {
    // RFC 8831 section 6.7: a reset incoming stream is answered by
    // resetting the outgoing one; then the channel is closed.
    ch.closing = true;
    reset_outgoing(id);
  }
  if (!ch.closed_by_us) emit(sctp_event::ChannelClosed{id});
  maybe_forget(id);
}

void SctpAssociation::on_outgoing_reset(ChannelId id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  it->second.out_reset = true;
  maybe_forget(id);
}

void SctpAssociation::maybe_forget(ChannelId id) {
  auto it = channels_.find(id);
  if (it != channels_.end() && it->second.in_reset && it->second.out_reset) channels_.erase(it);
}

void SctpAssociation::reset_outgoing(ChannelId id) {
  if (!sock_ || closed_) return;
  if (!established_) {
    resets_pending_.push_back(id);
    return;
  }
  // One stream id: the struct ends in a flexible array.
  alignas(sctp_reset_streams) std::uint8_t buf[sizeof(sctp_reset_streams) + sizeof(std::uint16_t)]{};
  auto* r = reinterpret_cast<sctp_reset_streams*>(buf);
  r->srs_assoc_id = SCTP_ALL_ASSOC;
  r->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  r->srs_number_streams = 1;
  std::memcpy(buf + offsetof(sctp_reset_streams, srs_stream_list), &id, sizeof id);
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf, sizeof buf) != 0) {
    // Another reset is under way; this one goes once it is answered.
    resets_pending_.push_back(id);
  }
}

void SctpAssociation::retry_resets() {
  if (resets_pending_.empty()) return;
  auto ids = std::exchange(resets_pending_, {});
  for (auto id : ids) {
    auto it = channels_.find(id);
    if (it != channels_.end() && !it->second.out_reset) reset_outgoing(id);
  }
}

Result<ChannelId> SctpAssociation::open_channel(const std::string& label, const std::string& protocol) {
  if (closed_ || !sock_) return Error("SCTP association closed");
  const std::uint32_t limit = established_ ? std::min<std::uint32_t>(granted_out_, config_.streams) : config_.streams;
  std::uint32_t id = role_ == DtlsRole::kClient ? 2 : 1;
  while (id < limit && channels_.count(static_cast<ChannelId>(id)) != 0) id += 2;
  if (id >= limit) return Error("no free data channel id");
  const auto cid = static_cast<ChannelId>(id);
  Channel& ch = channels_[cid];
  ch.open_pending = true;
  DcepOpen open;
  open.label = label;
  open.protocol = protocol;
  pending_dcep_.push_back({cid, encode_dcep_open(open)});
  if (established_) send_pending_dcep();
  after_call();
  return cid;
}

Status SctpAssociation::open_negotiated_channel(ChannelId id) {
  if (closed_ || !sock_) return Error("SCTP association closed");
  if (id >= config_.streams) return Error("data channel id out of range");
  if (channels_.count(id) != 0) return Error("data channel id in use");
  channels_[id].negotiated = true;
  return ok_status();
}

Result<bool> SctpAssociation::send(ChannelId id, ByteView message, bool binary) {
  if (closed_ || !sock_) return Error("SCTP association closed");
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.closing) return Error("data channel closed");
  if (message.size() > config_.max_message) return Error("data channel message too large");
  if (!established_ || it->second.open_pending) return false;
  static constexpr std::uint8_t kZero = 0;
  Ppid ppid = binary ? Ppid::kBinary : Ppid::kString;
  if (message.empty()) {
    ppid = binary ? Ppid::kBinaryEmpty : Ppid::kStringEmpty;
    message = ByteView(&kZero, 1);
  }
  bool would_block = false;
  auto st = send_raw(id, message, static_cast<std::uint32_t>(ppid), false, would_block);
  after_call();
  if (!st.ok()) return st.error();
  return !would_block;
}

Status SctpAssociation::send_raw(ChannelId id, ByteView data, std::uint32_t ppid, bool unordered,
                                 bool& would_block) {
  sctp_sndinfo info{};
  info.snd_sid = id;
  info.snd_flags = unordered ? SCTP_UNORDERED : 0;
  info.snd_ppid = htonl(ppid);
  const ssize_t n =
      usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0);
  if (n >= 0) return ok_status();
  if (errno == EWOULDBLOCK || errno == EAGAIN) {
    would_block = true;
    send_blocked_ = true;
    return ok_status();
  }
  return Error(errno_text("SCTP send"));
}

void SctpAssociation::close_channel(ChannelId id) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.closing) return;
  Channel& ch = it->second;
  ch.closing = true;
  ch.closed_by_us = true;
  if (ch.open_pending || !established_ || closed_) {
    // The peer never heard of it (or cannot hear any more).
    channels_.erase(it);
  } else {
    reset_outgoing(id);
  }
  after_call();
}

void SctpAssociation::shutdown() {
  if (!sock_ || closed_) return;
  if (!established_) {
    abort("closed before it was established");
    return;
  }
  if (usrsctp_shutdown(sock_, SHUT_WR) != 0) {
    abort(errno_text("SCTP shutdown"));
    return;
  }
  after_call();
}

void SctpAssociation::abort(const std::string& reason) {
  if (sock_) {
    usrsctp_close(sock_);  // SO_LINGER 0: sends the ABORT
    sock_ = nullptr;
  }
  finish(reason);
  after_call();
}

void SctpAssociation::finish(std::string reason) {
  if (closed_) return;
  closed_ = true;
  established_ = false;
  pending_dcep_.clear();
  resets_pending_.clear();
  emit(sctp_event::Closed{std::move(reason)});
}

void SctpAssociation::set_receive_paused(bool paused) {
  if (paused_ == paused) return;
  paused_ = paused;
  if (!paused_) {
    // What waited in usrsctp comes out from a posted run, not under the
    // caller's feet.
    if (!settle_posted_) {
      settle_posted_ = true;
      asio::post(ex_, [this, alive = alive_] {
        if (!*alive) return;
        settle_posted_ = false;
        settle();
      });
    }
  }
}

std::size_t SctpAssociation::channel_count() const {
  std::size_t n = 0;
  for (const auto& [id, ch] : channels_) n += ch.closing ? 0 : 1;
  return n;
}

}  // namespace kovra::p2p::webrtc_direct
