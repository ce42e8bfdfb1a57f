// Any line of a WAL either reads as one transaction, whose canonical form
// reads back as the same transaction, or is refused; nothing crashes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ledger/state/credit_tx_json.h"
#include "ledger/state/wal_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra::ledger;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  WalLine l = read_wal_line(line);
  if (l.kind != WalLine::Kind::kTx) return 0;
  std::string canonical = canonical_json(l.tx);
  auto back = visit_json_str(canonical);
  if (!back.ok() || !(*back == l.tx)) std::abort();
  if (canonical_json(*back) != canonical) std::abort();
  return 0;
}
