#pragma once

#include "p2p/core/peer_id.h"
#include "p2p/gossipsub/debt_budget.h"

namespace kovra::p2p::gossipsub {

// The failed signature checks each peer may still cause: per_s a second,
// at most burst at once. Honest peers relay only what passed their own
// checks, so they never come near it. A peer past its budget is not read
// from until it has earned the checks back: it pays for its forgeries with
// its own throughput, and nobody else waits for them. This is not a score:
// it never decides who is in a mesh, and it is forgotten with the peer.
class FailedCheckBudget : public DebtBudget<PeerId> {
 public:
  using DebtBudget::DebtBudget;
};

}  // namespace kovra::p2p::gossipsub
