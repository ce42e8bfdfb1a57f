#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/core/memory_scope.h"
#include "p2p/yamux/frame.h"

namespace kovra::p2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";

struct Config {
  std::size_t max_streams = 512;
  // What all streams together may have outstanding towards us.
  std::uint64_t connection_window = 1'073'741'824;
  // Writes are cut into frames no larger than this.
  std::size_t max_frame_data = 16'384;
  // The window every stream starts with, fixed by the protocol.
  std::uint32_t initial_window = 256 * 1024;
  // The most one stream may have outstanding. A stream starts at the
  // initial window and doubles towards this while its reader keeps up.
  std::uint32_t max_stream_window = 16 * 1024 * 1024;
};

// The dialer of the connection opens odd stream ids, the listener even.
enum class Side { kClient, kServer };

struct Event {
  enum class Kind {
    kInboundStream,  // the peer opened stream id
    kData,           // bytes for stream id
    kRemoteClosed,   // the peer will send no more on stream id
    kReset,          // stream id was reset by the peer
    kWritable,       // the send window of stream id grew
    kGoAway,         // the peer ends the session
  };
  Kind kind;
  std::uint32_t stream_id = 0;
  // The bytes of a kData event. They are not copied out of what was fed:
  // the view holds until the next feed(), so take them before that.
  ByteView data;
};

// One Yamux session as a state machine: feed received bytes, drain events
// and output bytes. Received data is credited back to the peer only when
// the application reports it consumed with consume(), so a slow reader
// holds the sender back instead of growing our buffers.
//
// Every byte of credit the peer holds is a byte we promised to hold, so
// each stream reserves its whole receive window (what the peer may still
// send plus what waits unread) in the session's memory scope before the
// peer may use it. A stream of the peer whose first window cannot be
// reserved is refused with RST; one of ours reserves its window when the
// peer first answers on it (nothing the peer sends can reach us before),
// and is reset then if there is no room. A window grows only while its
// reader keeps up and the scope has room to spare.
class Session {
 public:
  Session(Side side, Config config = {});

  // Streams opened from now on reserve their windows in scope (which the
  // caller shares with the connection's peer and the whole node). Without
  // one a session counts in a scope of its own that never refuses.
  void limit_memory(std::shared_ptr<MemoryScope> scope) { scope_ = std::move(scope); }
  const MemoryScope& memory() const { return *scope_; }
  // Streams of the peer refused because their window found no room.
  std::uint64_t refused_for_memory() const { return refused_for_memory_; }

  // Feeds bytes from the peer. An error is a protocol violation: a
  // go-away has been queued and the session is dead.
  Status feed(ByteView data);
  std::optional<Event> poll_event();
  Bytes take_output() {
    answers_ = 0;
    return std::exchange(output_, {});
  }
  // Moves the pending output into spare (cleared first) and keeps spare's
  // old storage for later output, so a busy connection reuses two buffers.
  void swap_output(Bytes& spare) {
    answers_ = 0;
    spare.clear();
    std::swap(spare, output_);
  }
  bool has_output() const { return !output_.empty(); }
  // What the session keeps for frames cut off between feeds.
  std::size_t frame_buffer_capacity() const { return partial_.capacity() + held_.capacity(); }
  std::size_t output_size() const { return output_.size(); }
  // The part of the output that feed() wrote: answers to the peer's
  // frames, which grow with what the peer sends, not with what we do.
  std::size_t answers_queued() const { return answers_; }

  // Opens a stream; an error when the stream limit is reached or the
  // session is closing.
  Result<std::uint32_t> open_stream();
  // Frames as much of data as the stream's send window allows and returns
  // how much that was (0 when the window is shut or the stream is gone).
  std::size_t send(std::uint32_t id, ByteView data);
  std::size_t send_window(std::uint32_t id) const;
  // Half-closes our direction (FIN).
  void close(std::uint32_t id);
  // Abandons both directions (RST).
  void reset(std::uint32_t id);
  // The application has taken n bytes of stream id's data.
  void consume(std::uint32_t id, std::size_t n);
  // Tells the peer we are done with the session.
  void go_away(GoAwayCode code = GoAwayCode::kNormal);

  bool is_open(std::uint32_t id) const { return streams_.count(id) != 0; }
  std::size_t stream_count() const { return streams_.size(); }
  bool closed() const { return closed_; }

 private:
  struct Stream {
    std::uint32_t send_window;
    std::uint32_t receive_window;  // what the peer may still send
    std::uint64_t buffered = 0;    // received, not yet taken by the application
    // receive_window + buffered stays within window, all of it reserved
    // until the peer closes its side; then only buffered is.
    std::uint32_t window;
    MemoryReservation reserved;
    // False for a stream of ours until the peer's first frame on it: the
    // window is reserved then.
    bool answered = true;
    bool local_closed = false;
    bool remote_closed = false;
  };

  // Frame buffers grown past this by a big frame are let go once frames
  // are small again: after this many feeds in a row that buffered none
  // bigger. A run of big frames cut across feeds keeps them, so a bulk
  // transfer does not re-allocate per frame.
  static constexpr std::size_t kKeptFrameBuffer = 64 * 1024;
  static constexpr int kLightBeforeShrinking = 8;

  Status fail(std::string why);
  Status parse(ByteView data);
  Status on_frame(const Header& h, ByteView body);
  Status on_stream_flags(const Header& h, bool& inbound_opened);
  // The whole size of the frame h heads; an error (the session failed)
  // for a bad version or a data frame beyond the receive window.
  Result<std::size_t> frame_size(const Header& h);
  void write_header(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
  void forget_if_done(std::uint32_t id);
  void erase(std::unordered_map<std::uint32_t, Stream>::iterator it);
  // A stream within the connection window, with its first window reserved
  // when reserve says so; nullopt when it has no room.
  std::optional<Stream> admit(bool reserve = true);
  // The window stream s is credited up to, now that its reader consumed:
  // doubled while the reader keeps up, halved while others need room.
  void retune(Stream& s);

  Side side_;
  Config config_;
  std::shared_ptr<MemoryScope> scope_;
  // The windows of all streams, within the connection window.
  std::uint64_t windows_ = 0;
  std::uint64_t refused_for_memory_ = 0;
  std::uint32_t next_id_;
  std::unordered_map<std::uint32_t, Stream> streams_;
  std::deque<Event> events_;
  // A frame cut off at the end of the last feed (only ever one), and the
  // last such frame once whole, kept while events still point into it.
  Bytes partial_;
  Bytes held_;
  int light_feeds_ = 0;
  Bytes output_;
  std::size_t answers_ = 0;
  bool feeding_ = false;
  bool closed_ = false;
  bool going_away_ = false;
};

}  // namespace kovra::p2p::yamux
