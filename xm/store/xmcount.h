// The result of a whole-list load or save: a byte count and the error.
#pragma once

#include <cstdint>

#include "common/core/error.h"

namespace xm {

// A byte count together with the operation's error; the count is meaningful
// also when there is an error (it then says how far the operation got).
struct CountResult {
  std::int64_t count = 0;
  core::Error error;  // no error: success
  bool ok() const { return !error; }
};

}  // namespace xm
