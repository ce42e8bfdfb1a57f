#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ledger/sync/sync_messages.h"
#include "p2p/core/bytes.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"
#include "wire/cbor/records/draft_submission.h"
#include "wire/cbor/records/handshake_message.h"
#include "wire/cbor/records/work_request.h"

// What the swarm reports to the event handlers, in plain records that do not
// depend on the protocol members' own types. The event loop converts each
// member event into one of these and hands it to the matching handler.
namespace kovra::events {

using RequestId = std::uint64_t;
using QueryId = std::uint64_t;

// One gossip message the router accepted (signature, source and sequence
// number already checked; the node's own messages never arrive here).
struct GossipMessage {
  p2p::PeerId propagation_source;
  std::string message_id;
  std::optional<p2p::PeerId> source;  // the signer
  p2p::Bytes data;
  std::optional<std::uint64_t> sequence_number;
  std::string topic;
};

// The answer slot of one inbound request. The network implementation puts
// its own channel object here and finds it again when the handler answers;
// the handlers only pass it back. When the last copy is dropped unanswered,
// the requester sees its exchange fail.
using ResponseChannel = std::shared_ptr<void>;

// The five things that happen to the exchanges of one request-response
// protocol, with decoded messages. A message that does not decode never
// arrives as a request or response: it fails its exchange instead.
template <class Request, class Response>
struct RequestResponse {
  struct InboundRequest {
    p2p::PeerId peer;
    RequestId request_id;
    Request request;
    ResponseChannel channel;
  };
  struct InboundResponse {
    p2p::PeerId peer;
    RequestId request_id;
    Response response;
  };
  struct OutboundFailure {
    p2p::PeerId peer;
    RequestId request_id;
    std::string error;
  };
  struct InboundFailure {
    p2p::PeerId peer;
    RequestId request_id;
    std::string error;
  };
  struct ResponseSent {
    p2p::PeerId peer;
    RequestId request_id;
  };
  using Event = std::variant<InboundRequest, InboundResponse, OutboundFailure, InboundFailure, ResponseSent>;
};

using Handshake = RequestResponse<wire::HandshakeMessage, wire::HandshakeMessage>;
using Verify = RequestResponse<wire::DraftSubmission, std::string>;
using Control = RequestResponse<wire::WorkRequest, std::string>;
using LedgerSync = RequestResponse<ledger::LedgerSyncRequest, ledger::LedgerSyncResponse>;

// Kademlia. A query the node started reports its steps; `last` marks the
// step after which the query reports nothing more (success or failure).
struct StartProvidingOk {
  std::string key;
};
struct ProvidersFound {
  std::string key;
  std::vector<p2p::PeerId> providers;
};
// A provider lookup's final step that brought no further providers.
struct ProvidersFinished {};
// Any other query result (bootstrap steps, closest peers, failed lookups
// and provides, republications, records), rendered by the member.
struct OtherQueryResult {
  std::string description;
};
struct KademliaQueryProgressed {
  QueryId id = 0;
  std::variant<StartProvidingOk, ProvidersFound, ProvidersFinished, OtherQueryResult> result;
  bool last = false;
};
// Routing updates, inbound requests, mode changes and the like.
struct KademliaOtherEvent {
  std::string description;
};
using KademliaEvent = std::variant<KademliaQueryProgressed, KademliaOtherEvent>;

// Identify.
struct IdentifyReceived {
  p2p::PeerId peer;
  std::string protocol_version;
  p2p::Multiaddr observed_addr;
  std::vector<p2p::Multiaddr> listen_addrs;
};
struct IdentifyError {
  p2p::PeerId peer;
  std::string error;
};
struct IdentifySent {
  p2p::PeerId peer;
};
struct IdentifyPushed {
  p2p::PeerId peer;
};
using IdentifyEvent = std::variant<IdentifyReceived, IdentifyError, IdentifySent, IdentifyPushed>;

// One ping on one connection.
struct PingEvent {
  p2p::PeerId peer;
  std::uint64_t connection = 0;
  std::optional<std::chrono::microseconds> rtt;  // set on success
  std::string error;                             // set on failure
};

// mDNS, pairs in the order the member found them.
using PeerAddress = std::pair<p2p::PeerId, p2p::Multiaddr>;
struct MdnsDiscovered {
  std::vector<PeerAddress> peers;
};
struct MdnsExpired {
  std::vector<PeerAddress> peers;
};
using MdnsEvent = std::variant<MdnsDiscovered, MdnsExpired>;

// Circuit relay, server side.
struct RelayReservationAccepted {
  p2p::PeerId src_peer_id;
};
struct RelayReservationDenied {
  p2p::PeerId src_peer_id;
};
// Timed-out reservations, circuit requests, closed circuits.
struct RelayServerOther {
  std::string description;
};
using RelayServerEvent = std::variant<RelayReservationAccepted, RelayReservationDenied, RelayServerOther>;

// The outcome of one hole punch.
struct DcutrEvent {
  p2p::PeerId remote_peer_id;
  std::optional<std::string> error;  // none: the direct connection is up
};

// AutoNAT.
struct NatStatus {
  enum class Kind { kUnknown, kPrivate, kPublic };
  Kind kind = Kind::kUnknown;
  std::optional<p2p::Multiaddr> address;  // with kPublic
};
struct AutonatStatusChanged {
  NatStatus old_status;
  NatStatus new_status;
};
struct AutonatProbe {};
using AutonatEvent = std::variant<AutonatStatusChanged, AutonatProbe>;

}  // namespace kovra::events
