/*
 * Sorts one line of the ledger's log into blank, one transaction, or bad with an error text.
 * read_wal_line checks UTF-8 first, because trimming decodes characters without validity checks of
 * its own. It then strips white space from both ends and hands what is left to the JSON reader.
 */
#include "ledger/state/wal_line.h"

#include <cstdint>

#include "ledger/state/credit_tx_json.h"
#include "core/utf8.h"
#include "codec/cbor/reader.h"

namespace kovra::ledger {
namespace {

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the character starting at i of valid UTF-8; returns its length.
size_t decode_at(std::string_view s, size_t i, uint32_t& c) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t lead = b(0);
  if (lead < 0x80) {
    c = lead;
    return 1;
  }
  if (lead < 0xE0) {
    // For the bytes C2 A0 this is (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    c = ((lead & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (lead < 0xF0) {
    c = ((lead & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return 3;
  }
  c = ((lead & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  return 4;
}

// Start of the character that ends just before `end`.
size_t char_start_before(std::string_view s, size_t end) {
  // Needs end above 0, or end - 1 wraps round.
  size_t i = end - 1;
  while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    uint32_t c;
    size_t len = decode_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += len;
  }
  size_t end = text.size();
  // begin sits on a character boundary, so stepping back cannot cross it. Text made of white space
  // alone was used up by the first loop and gives an empty view.
  while (end > begin) {
    size_t start = char_start_before(text, end);
    uint32_t c;
    decode_at(text, start, c);
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

WalLine read_wal_line(std::string_view line) {
  WalLine out;
  if (!kovra::is_valid_utf8(line)) {
    out.kind = WalLine::Kind::kBad;
    out.error = "stream did not contain valid UTF-8";
    return out;
  }
  std::string_view text = trim_unicode_whitespace(line);
  // The kind is still kBlank here, its default.
  if (text.empty()) return out;
  auto tx = visit_json_str(text);
  if (!tx.ok()) {
    out.kind = WalLine::Kind::kBad;
    out.error = tx.error().message();
    return out;
  }
  out.kind = WalLine::Kind::kTx;
  out.tx = std::move(tx).value();
  return out;
}

}  // namespace kovra::ledger
