// The level of one message of a validation result, its name and its JSON
// form (the name as a JSON string).
#pragma once

#include <string>
#include <string_view>

#include "common/core/result.h"

namespace validate {

// Values outside the four named ones can be held (they come from casts) and
// are treated as below.
enum class MessageLevel : int { debug = 0, info = 1, warn = 2, error = 3 };

// "debug", "info", "warn" or "error"; any other value gives "error".
std::string String(MessageLevel level);

// The level whose name equals the lower-cased text. Any other text is the
// error "invalid log level: [[<text as given>]]", for which callers that
// need a level take MessageLevel::error.
core::Result<MessageLevel> ParseMessageLevel(std::string_view text);

// The name as a JSON string; a value outside the four levels is the error
// "invalid log level: <value>".
core::Result<std::string> MarshalJSON(MessageLevel level);

// Reads a JSON string holding a level name into `level`. A text that is no
// JSON string, or an unknown name, leaves `level` unchanged and gives the
// error.
core::Result<void> UnmarshalJSON(std::string_view json, MessageLevel* level);

namespace detail {
// The text of a JSON string value; "invalid syntax" for any other JSON text.
core::Result<std::string> UnquoteJSON(std::string_view json);
}  // namespace detail

}  // namespace validate
