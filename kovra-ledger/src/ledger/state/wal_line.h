#pragma once

#include <string>
#include <string_view>

#include "ledger/state/credit_tx.h"

namespace kovra::ledger {

// What one line of ledger.wal holds, its line feed removed.
struct WalLine {
  enum class Kind {
    kBlank,  // nothing but white space
    kTx,     // one transaction
    kBad,    // not UTF-8, or not exactly one transaction
  };
  Kind kind = Kind::kBlank;
  ComputeCreditTx tx;  // for kTx
  std::string error;   // for kBad
};

// Classifies a line: checks UTF-8, trims Unicode white space (a "\r" before
// the line feed included) and reads the rest as one transaction.
WalLine read_wal_line(std::string_view line);

// Trims leading and trailing characters of the Unicode White_Space
// property; `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace kovra::ledger
