// The outcome of one validation test, its name and its JSON form. Unknown
// values and names are "none" both ways, so reading a status never fails
// on its content.
#pragma once

#include <string>
#include <string_view>

#include "common/core/result.h"

namespace validate {

enum class Status : int { none = 0, passed = 1, warning = 2, failed = 3 };

// "none", "passed", "warning" or "failed"; any other value gives "none".
std::string String(Status status);

// The status whose name equals the lower-cased text; Status::none for any
// other text.
Status ParseStatus(std::string_view text);

// The name as a JSON string ("none" for a value outside the table).
std::string MarshalJSON(Status status);

// Reads a JSON string into `status`; only a text that is no JSON string is
// an error (leaving `status` unchanged).
core::Result<void> UnmarshalJSON(std::string_view json, Status* status);

}  // namespace validate
