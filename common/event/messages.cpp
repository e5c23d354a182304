// Catalog messages of the event packages.
#include "common/event/decode.h"
#include "common/translate/translate.h"

namespace event {

std::string Message(std::string_view id, const std::vector<std::string>& params) {
  std::vector<translate::Value> values(params.begin(), params.end());
  return translate::T2v(id, values);
}

// The params fill the catalog message first, so the error holds the finished text and not the id.
core::Error MessageError(std::string_view id, const std::vector<std::string>& params) {
  return core::Error::New(Message(id, params));
}

// The refused stamp and the wanted form go in as one parameter, so the catalog message needs a
// single place for both.
core::Error InvalidTimestampError(std::string_view stamp) {
  return MessageError("common.invalidTimestamp",
                      {std::string(stamp) + " (wanted YYYY-MM-DDThh:mm:ss.ffffff+hh:mm)"});
}

}  // namespace event
