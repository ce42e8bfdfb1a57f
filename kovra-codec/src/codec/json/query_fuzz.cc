// Feeds arbitrary query strings to the query reader.
#include <cstdint>
#include <string_view>

#include "codec/json/query.h"

namespace {
// The field types reach all four value converters, with `current_layer` as the one field that is
// not optional.
struct Q {
  std::optional<std::string> model_id;
  std::uint32_t current_layer = 0;
  std::optional<std::uint64_t> limit;
  std::optional<bool> is_mobile;
};
constexpr auto json_schema(kovra::json::Tag<Q>) {
  using kovra::json::field;
  return kovra::json::record<Q>("Q", field("model_id", &Q::model_id),
                                field("current_layer", &Q::current_layer),
                                field("limit", &Q::limit), field("is_mobile", &Q::is_mobile));
}
}  // namespace

// Both results are dropped because a refused query is a normal outcome; a crash or sanitizer
// report is what counts as a finding. Returning 0 is libFuzzer's ordinary result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = kovra::json::read_query<Q>(in);
  (void)r.ok();
  (void)kovra::json::parse_query_pairs(in);
  return 0;
}
