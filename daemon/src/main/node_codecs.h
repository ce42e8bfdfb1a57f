/*
 * Defines how each request-response protocol of the node converts its messages to and from bytes.
 * Each codec is a stateless set of static functions with a Request and a Response type, and is
 * passed as the template argument of RequestResponse. Decoding returns a Result, so malformed
 * input comes back as an error value.
 */
#pragma once

#include <string>

#include "core/error.h"
#include "ledger/sync/sync_messages.h"
#include "p2p/core/bytes.h"
#include "wire/cbor/records/draft_submission.h"
#include "wire/cbor/records/handshake_message.h"
#include "wire/cbor/records/work_request.h"

// The message codecs of the node's four request-response protocols: each
// request and each response is one CBOR item; a text answer is a CBOR
// text string.
namespace kovra::daemon {

// One CBOR text string; decoding refuses trailing bytes.
p2p::Bytes encode_cbor_text(const std::string& text);
Result<std::string> decode_cbor_text(p2p::ByteView bytes);

// Both directions carry the same message type, so the response functions forward to the request
// ones and the two encodings cannot drift apart.
struct HandshakeCodec {
  using Request = wire::HandshakeMessage;
  using Response = wire::HandshakeMessage;
  static p2p::Bytes encode_request(const Request& r);
  static Result<Request> decode_request(p2p::ByteView b);
  static p2p::Bytes encode_response(const Response& r) { return encode_request(r); }
  static Result<Response> decode_response(p2p::ByteView b) { return decode_request(b); }
};

// A draft goes out as a record and the answer comes back as one text string.
struct VerifyCodec {
  using Request = wire::DraftSubmission;
  using Response = std::string;
  static p2p::Bytes encode_request(const Request& r);
  static Result<Request> decode_request(p2p::ByteView b);
  static p2p::Bytes encode_response(const Response& r) { return encode_cbor_text(r); }
  static Result<Response> decode_response(p2p::ByteView b) { return decode_cbor_text(b); }
};

// The answer is text meant to be read, such as "published kovra-work" or "rejected: " followed by
// the reason.
struct ControlCodec {
  using Request = wire::WorkRequest;
  using Response = std::string;
  static p2p::Bytes encode_request(const Request& r);
  static Result<Request> decode_request(p2p::ByteView b);
  static p2p::Bytes encode_response(const Response& r) { return encode_cbor_text(r); }
  static Result<Response> decode_response(p2p::ByteView b) { return decode_cbor_text(b); }
};

// The ledger's message types bring their own CBOR functions, so this codec only forwards to them
// and needs no code in the source file.
struct LedgerSyncCodec {
  using Request = ledger::LedgerSyncRequest;
  using Response = ledger::LedgerSyncResponse;
  static p2p::Bytes encode_request(const Request& r) { return Request::write_cbor(r); }
  static Result<Request> decode_request(p2p::ByteView b) { return Request::read_cbor(b); }
  static p2p::Bytes encode_response(const Response& r) { return Response::write_cbor(r); }
  static Result<Response> decode_response(p2p::ByteView b) { return Response::read_cbor(b); }
};

}  // namespace kovra::daemon
