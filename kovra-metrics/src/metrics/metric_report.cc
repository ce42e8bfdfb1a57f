/*
 * Measures the two texts of a report against the row limits, node_pubkey first, and reports the
 * first one that is too long.
 */
#include "metrics/metric_report.h"

#include <string_view>

namespace kovra::metrics {
namespace {

Status check_length(std::string_view field, const std::string& text, std::size_t max_bytes) {
  // Counts bytes, not characters, and the limit itself passes: a 64-byte role is kept, a 65-byte
  // one refused.
  if (text.size() <= max_bytes) return ok_status();
  return Error("metric report " + std::string(field) + " is " + std::to_string(text.size()) + " bytes, more than the " +
               std::to_string(max_bytes) + " a stored row keeps");
}

}  // namespace

Status check_storable(const MetricReportRecord& record) {
  if (Status s = check_length("node_pubkey", record.node_pubkey, kMaxStoredNodePubkeyBytes); !s) return s;
  return check_length("role", record.role, kMaxStoredRoleBytes);
}

}  // namespace kovra::metrics
