// Feeds arbitrary bytes to the record readers (body and byte mode) and
// checks that whatever reads back writes and re-reads to the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/json/record.h"
#include "codec/json/test_records.h"
#include "codec/json/value_reader.h"

using namespace kovra::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto body = read_json_body<testing::Signed>(in);
  if (!body.ok()) (void)body.error().text();
  auto scalars = read_json_bytes<testing::Scalars>(in);
  // Non-finite floats are written as null by design and do not read back.
  if (scalars.ok() && std::isfinite(scalars->f32) && std::isfinite(scalars->f64)) {
    std::string once = write_json_compact(*scalars);
    auto again = read_json_bytes<testing::Scalars>(once);
    if (!again.ok() || write_json_compact(*again) != once) std::abort();
    (void)to_json_value(*scalars);
  }
  auto chat = read_json_bytes<testing::Chat>(in);
  if (chat.ok()) {
    std::string once = write_json_compact(*chat);
    auto again = read_json_bytes<testing::Chat>(once);
    if (!again.ok() || write_json_compact(*again) != once) std::abort();
  }
  auto value = read_json_bytes<JsonValue>(in);
  if (value.ok()) {
    // Non-finite numbers cannot be held, so every value writes and reads back.
    std::string once = value->to_compact();
    auto again = read_json_bytes<JsonValue>(once);
    if (!again.ok() || !(*again == *value)) std::abort();
  }
  JsonReader skipper(in, false);
  if (skipper.skip_value()) (void)skipper.finish();
  return 0;
}
