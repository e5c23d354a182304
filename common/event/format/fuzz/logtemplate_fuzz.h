// One input of the log template engine's fuzz target, shared with its corpus
// replay.
#pragma once

#include <string_view>

#include "common/event/format/logformat.h"

namespace event::format::fuzz {

// The input as a user's log template, applied to a record with parameters
// and properties, with colour and without.
inline void LogTemplateOne(std::string_view in) {
  log::Payload p;
  p.Version = 1;
  p.TimeStamp = "2018-03-02T15:10:57.123456-05:00";
  p.Level = log::Level::warn;
  p.Source = "fuzz";
  p.Message = "m {{ .p1 }}";
  p.Properties = {{"_sourceFile_", "f.cpp"}, {"k", "v"}};
  p.MessageParameters = {{"p1", "x"}};
  auto [f, err] = NewLogTemplate(in);
  if (!f) return;
  (void)f->Format(p);
  f->SetColor(true);
  (void)f->Format(p);
}

}  // namespace event::format::fuzz
