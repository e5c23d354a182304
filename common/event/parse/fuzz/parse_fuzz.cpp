// Feeds arbitrary bytes to the event and payload parsers. The first byte
// picks the payload type for Payload; the whole input goes to Event. Each
// result must equal that of the reading through a value, the text made
// straight from a plain envelope must be what the envelope writes, and a
// payload held as its text must tell what the payload read from it tells.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/event/parse/check.h"
#include "common/event/parse/parse.h"
#include "common/event/parse/parse_testenv.h"

namespace {

constexpr std::string_view kTypes[] = {
    "log", "metric", "ledger", "notification",
    "application/vnd.zol.event.notification.directed;version=1",
    "application/vnd.zol.event.notification.threshold;version=1",
    "application/vnd.zol.event.notification.directed.mail;version=1", "orders"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto direct = event::parse::Event(in);
  std::string got = event::parse::EventOutcome(direct);
  std::string want = event::parse::EventOutcome(event::parse::EventThroughValue(in));
  if (got != want) {
    std::fprintf(stderr, "event readings differ:\n%s\n%s\n", got.c_str(), want.c_str());
    __builtin_trap();
  }
  // The text made straight from the body is the envelope's own, with and
  // without a routing key to add.
  const std::string routingKey = "k.1";
  for (const std::string* rk : {static_cast<const std::string*>(nullptr), &routingKey}) {
    std::string plain;
    if (!event::parse::PlainEventText(in, rk, plain)) continue;
    // It reads the text unchecked: what it takes must be a text that checks.
    if (event::parse::CheckText(in)) {
      std::fprintf(stderr, "plain text made of a text that does not check:\n%s\n", plain.c_str());
      __builtin_trap();
    }
    auto e = event::parse::Event(in);
    if (e && rk != nullptr) {
      std::string& h = e->Headers[std::string(event::kHeaderRoutingKey)];
      if (h.empty()) h = *rk;
    }
    auto want = e && e->Validate() ? e->MarshalJSON(false) : core::Result<std::string>(core::Error::New("refused"));
    if (!want || *want != plain) {
      std::fprintf(stderr, "plain text differs:\n%s\n%s\n", plain.c_str(), want ? want->c_str() : "(refused)");
      __builtin_trap();
    }
  }
  if (auto& e = direct) {
    // What parsed must also write (or fail cleanly) and validate.
    (void)e->Validate();
    (void)e->MarshalJSON();
    (void)e->RoutingKey();
    if (e->Payload) (void)e->Payload->String();
  }
  if (!in.empty()) {
    std::string_view type = kTypes[static_cast<std::uint8_t>(in[0]) % std::size(kTypes)];
    auto p = event::parse::Payload(type, in.substr(1));
    std::string gotPayload = event::parse::PayloadOutcome(p);
    std::string wantPayload = event::parse::PayloadOutcome(event::parse::PayloadThroughValue(type, in.substr(1)));
    if (gotPayload != wantPayload) {
      std::fprintf(stderr, "payload readings differ:\n%s\n%s\n", gotPayload.c_str(), wantPayload.c_str());
      __builtin_trap();
    }
    // A payload held as its text tells what the payload read from it tells.
    if (auto written = event::parse::WrittenPayload(type, in.substr(1))) {
      auto compact = p ? (*p)->MarshalJSON() : core::Result<std::string>(core::Error::New("refused"));
      if (!compact || *compact != in.substr(1) || (*p)->MarshalJSON(true).value() != written->MarshalJSON(true).value() ||
          (*p)->RoutingKey() != written->RoutingKey() || (*p)->String() != written->String() ||
          (*p)->MediaType() != written->MediaType()) {
        std::fprintf(stderr, "payload held as its text differs:\n%s\n", gotPayload.c_str());
        __builtin_trap();
      }
    }
    if (p) {
      (void)(*p)->MarshalJSON(true);
      (void)(*p)->RoutingKey();
      (void)(*p)->PayloadVersion();
    }
  }
  return 0;
}
