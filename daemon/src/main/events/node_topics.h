#pragma once

#include <array>
#include <string>
#include <string_view>

// The node's gossip topics and request-response protocol ids. Topic hashing
// is the identity, so a topic handle is its name.
namespace kovra::events {

inline constexpr std::string_view kWorkTopic = "kovra-work";
inline constexpr std::string_view kWorkResultTopic = "kovra-work-result";
inline constexpr std::string_view kForwardPassTopic = "kovra-forward-pass";
inline constexpr std::string_view kForwardResultTopic = "kovra-forward-result";
inline constexpr std::string_view kBackwardPassTopic = "kovra-backward-pass";
inline constexpr std::string_view kLedgerTxTopic = "kovra-ledger-tx";
inline constexpr std::string_view kLayerAnnouncementsTopic = "kovra-layer-announcements";
inline constexpr std::string_view kAuctionPromptTopic = "auction.prompt";

inline constexpr std::string_view kHandshakeProtocol = "/kovra/1.0.0/handshake";
inline constexpr std::string_view kVerifyProtocol = "/kovra/kovra/verify/1.0.0";
inline constexpr std::string_view kControlProtocol = "/kovra/control/work/1.0.0";
inline constexpr std::string_view kLedgerSyncProtocol = "/kovra/ledger/sync/1.0.0";

// The eight topics the node subscribes to at start-up, in subscription order.
struct NodeTopics {
  std::string work{kWorkTopic};
  std::string work_result{kWorkResultTopic};
  std::string forward_pass{kForwardPassTopic};
  std::string forward_result{kForwardResultTopic};
  std::string backward_pass{kBackwardPassTopic};
  std::string ledger_tx{kLedgerTxTopic};
  std::string layer_announcements{kLayerAnnouncementsTopic};
  std::string auction_prompt{kAuctionPromptTopic};

  // The eight names in subscription order.
  std::array<std::string_view, 8> in_order() const {
    return {work, work_result, forward_pass, forward_result,
            backward_pass, ledger_tx, layer_announcements, auction_prompt};
  }
};

}  // namespace kovra::events
