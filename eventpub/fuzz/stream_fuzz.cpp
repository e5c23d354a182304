// Feeds arbitrary bytes to the value stream and turns every value read into
// an event in both forms. The first byte picks the read size, the payload
// type and whether values are whole envelopes. A second stream over the same
// bytes reads each value's text as the publisher does, and must take and
// refuse the same values with the same errors, and so must a third that
// takes payloads in their writer's form as they stand.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "eventpub/pipeline.h"
#include "common/core/valuestream.h"
#include "common/event/parse/parse.h"

namespace {

constexpr std::string_view kTypes[] = {"metric", "log", "notification", "ledger", "notification.threshold", "job",
                                       "inventory", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (eventpub::Form form : {eventpub::Form::kCommand, eventpub::Form::kInProcess}) {
    core::TextSource src{std::string(in)}, viewSrc{std::string(in)}, heldSrc{std::string(in)};
    const core::StreamLimits limits{.maxValueBytes = 1024, .readChunk = static_cast<std::size_t>(1 + pick % 64)};
    core::ValueStream s(src, limits), views(viewSrc, limits), held(heldSrc, limits);
    eventpub::Options o;
    o.form = form;
    o.payloadType = std::string(kTypes[(pick >> 3) % std::size(kTypes)]);
    o.events = (pick & 0x80) != 0;
    for (;;) {
      auto next = s.Peek();
      if (next && *next == core::Lookahead::kEnd) break;
      auto v = s.Read();
      (void)views.Peek();
      auto view = views.ReadView();
      if (static_cast<bool>(v) != static_cast<bool>(view) || (!v && v.error().text() != view.error().text())) {
        std::fprintf(stderr, "Read and ReadView differ: %s / %s\n", v ? "value" : v.error().text().c_str(),
                     view ? "value" : view.error().text().c_str());
        __builtin_trap();
      }
      // A third reads as the publisher does when the payload kind is one
      // held as its text: the same values and errors, and a payload held so
      // is what the payload reader makes of the value.
      (void)held.Peek();
      event::PayloadPtr written;
      auto heldView = held.ReadView([&](std::string_view rest) -> std::size_t {
        std::size_t length = 0;
        written = event::parse::WrittenPayload(o.payloadType, rest, &length);
        return written ? length : 0;
      });
      if (static_cast<bool>(heldView) != static_cast<bool>(view) ||
          (heldView ? *heldView != *view : heldView.error().text() != view.error().text())) {
        std::fprintf(stderr, "ReadView and the held reading differ\n");
        __builtin_trap();
      }
      if (written) {
        auto p = event::parse::PayloadFromValue(o.payloadType, *v);
        if (!p || (*p)->MarshalJSON().value() != written->MarshalJSON().value()) __builtin_trap();
      }
      if (!v && v.error().Is(core::ErrEndOfInput())) break;
      if (v) {
        if (auto e = eventpub::MakeEvent(*v, o)) (void)e->MarshalJSON();
        (void)event::parse::EventFromChecked(*view);
        (void)event::parse::PayloadFromChecked(o.payloadType, *view);
      }
    }
  }
  return 0;
}
