// Text renderings of ledger payloads.
#pragma once

#include <memory>
#include <string>

#include "common/event/format/formatter.h"
#include "common/event/ledger/ledger.h"

namespace event::format {

class LedgerFormatter {
 public:
  virtual ~LedgerFormatter() = default;
  virtual std::string Format(const ledger::Payload& p) const = 0;
};

// Hands out the shared map by const reference. Lookup returns a raw pointer into it that the
// registry still owns, so a caller must not delete what it finds.
const Registry<LedgerFormatter>& LedgerFormatters();

class LedgerJSON final : public LedgerFormatter {
 public:
  explicit LedgerJSON(bool pretty = false) : Pretty(pretty) {}
  std::string Format(const ledger::Payload& p) const override;
  bool Pretty;
};

}  // namespace event::format
