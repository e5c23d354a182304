// Feeds arbitrary bytes to the event and payload parsers. The first byte
// picks the payload type for Payload; the whole input goes to Event.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/event/parse/parse.h"

namespace {

constexpr std::string_view kTypes[] = {
    "log", "metric", "ledger", "notification",
    "application/vnd.zol.event.notification.directed;version=1",
    "application/vnd.zol.event.notification.threshold;version=1",
    "application/vnd.zol.event.notification.directed.mail;version=1", "orders"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto e = event::parse::Event(in)) {
    // What parsed must also write (or fail cleanly) and validate.
    (void)e->Validate();
    (void)e->MarshalJSON();
    (void)e->RoutingKey();
    if (e->Payload) (void)e->Payload->String();
  }
  if (!in.empty()) {
    std::string_view type = kTypes[static_cast<std::uint8_t>(in[0]) % std::size(kTypes)];
    if (auto p = event::parse::Payload(type, in.substr(1))) {
      (void)(*p)->MarshalJSON(true);
      (void)(*p)->RoutingKey();
      (void)(*p)->PayloadVersion();
    }
  }
  return 0;
}
