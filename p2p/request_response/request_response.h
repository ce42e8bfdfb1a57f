#pragma once

#include <optional>
#include <variant>

#include "p2p/request_response/exchange.h"

namespace kovra::p2p::request_response {

// Events of a request-response member whose messages Codec decodes.
template <typename Request, typename Response>
struct Events {
  struct InboundRequest {
    PeerId peer;
    ConnectionId connection;
    RequestId request_id;
    Request request;
    std::shared_ptr<ResponseChannel> channel;
  };
  struct InboundResponse {
    PeerId peer;
    RequestId request_id;
    Response response;
  };
  using OutboundFailure = raw::OutboundFailure;
  using InboundFailure = raw::InboundFailure;
  using ResponseSent = raw::ResponseSent;
  using Event = std::variant<InboundRequest, InboundResponse, OutboundFailure, InboundFailure, ResponseSent>;
};

// A request-response member with typed messages. Codec supplies
//   using Request = ...; using Response = ...;
//   static Bytes encode_request(const Request&);
//   static Result<Request> decode_request(ByteView);
//   static Bytes encode_response(const Response&);
//   static Result<Response> decode_response(ByteView);
// A message that does not decode fails its exchange: an inbound failure
// at the responder (which then sends no answer), an outbound failure at
// the requester.
template <typename Codec>
class RequestResponse : public Exchange {
 public:
  using Request = typename Codec::Request;
  using Response = typename Codec::Response;
  using Types = Events<Request, Response>;
  using Event = typename Types::Event;

  RequestResponse(Swarm& swarm, Config config) : Exchange(swarm, std::move(config)) {}

  RequestId send_request(const PeerId& peer, const Request& request) {
    return Exchange::send_request(peer, Codec::encode_request(request));
  }
  Status send_response(ResponseChannel& channel, const Response& response) {
    return Exchange::send_response(channel, Codec::encode_response(response));
  }

  std::optional<Event> poll() {
    while (auto e = Exchange::poll()) {
      if (auto* r = std::get_if<raw::InboundRequest>(&*e)) {
        auto decoded = Codec::decode_request(r->request);
        if (!decoded.ok()) {
          fail_inbound(*r->channel, decoded.error().message());
          continue;
        }
        return Event(typename Types::InboundRequest{r->peer, r->connection, r->request_id,
                                                    std::move(decoded).value(), std::move(r->channel)});
      }
      if (auto* r = std::get_if<raw::InboundResponse>(&*e)) {
        auto decoded = Codec::decode_response(r->response);
        if (!decoded.ok()) return Event(raw::OutboundFailure{r->peer, r->request_id, decoded.error().message()});
        return Event(typename Types::InboundResponse{r->peer, r->request_id, std::move(decoded).value()});
      }
      if (auto* f = std::get_if<raw::OutboundFailure>(&*e)) return Event(std::move(*f));
      if (auto* f = std::get_if<raw::InboundFailure>(&*e)) return Event(std::move(*f));
      if (auto* f = std::get_if<raw::ResponseSent>(&*e)) return Event(std::move(*f));
    }
    return std::nullopt;
  }
};

}  // namespace kovra::p2p::request_response
