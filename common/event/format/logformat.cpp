// The ten log formatters.
#include "common/event/format/logformat.h"

#include <cstdlib>

#include "common/core/json.h"
#include "common/core/shortcopy.h"
#include "common/core/text.h"
#include "common/core/timefmt.h"
#include "common/event/decode.h"
#include "common/event/format/internal.h"
#include "common/event/threadcache.h"
#include "common/service/identity.h"

namespace event::format {

namespace {

std::string LevelUpper(log::Level l) { return core::ToUpper(log::ToString(l)); }

// Pads but never cuts: with width 5, "WARN" gains one space and a longer text comes back
// unchanged.
std::string PadRight(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// The read error is dropped, so a stamp that can't be read still yields a record, with whatever
// time came back beside the error.
core::Time PayloadTime(const log::Payload& p) { return Time(p.TimeStamp).first; }

// Gives "f.cpp:12". Without a line number the colon stays ("f.cpp:"), and without a file name the
// result is empty even if a line number is present.
std::string Location(const log::Payload& p) {
  auto f = p.Properties.find("_sourceFile_");
  if (f == p.Properties.end() || f->second.empty()) return "";
  auto l = p.Properties.find("_lineNumber_");
  return f->second + ":" + (l == p.Properties.end() ? "" : l->second);
}

// The last path element: "a/b/" gives "b", "b" gives itself, "" gives "." and "//" gives "/". The
// result views either the argument or a literal, so the argument's storage must outlive it.
std::string_view BaseSourceView(std::string_view s) {
  if (s.empty()) return ".";
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  if (s == "/") return "/";
  auto slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

std::string BaseSource(std::string_view s) { return std::string(BaseSourceView(s)); }

// The upper-case level name padded to five places.
std::string_view PaddedLevelUpper(log::Level l) {
  // Indexed by the level's number, so the order must follow log::Level. The last entry also serves
  // numbers outside 0 to 6.
  static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL", "NONE "};
  auto v = static_cast<std::int64_t>(l);
  return kNames[v >= 0 && v < 7 ? v : 6];
}

// The values of "_sourceFile_" and "_lineNumber_", null where absent. The
// logger puts them first (no other key it writes sorts before them), so
// they are looked for there before the map is searched.
std::pair<const std::string*, const std::string*> Place(const Properties& props) {
  static const std::string kFile = "_sourceFile_";
  static const std::string kLine = "_lineNumber_";
  auto it = props.begin();
  // "_lineNumber_" sorts before "_sourceFile_", so the line entry is expected first and the file
  // entry right after it. If either is absent or another key precedes them, the two searches below
  // decide. The pointers returned lead into `props` and last only as long as its entries.
  if (it != props.end() && core::SameText(it->first, kLine)) {
    auto next = std::next(it);
    if (next != props.end() && core::SameText(next->first, kFile)) return {&next->second, &it->second};
  }
  auto f = props.find(kFile);
  auto l = props.find(kLine);
  return {f == props.end() ? nullptr : &f->second, l == props.end() ? nullptr : &l->second};
}

// The rule of LogFile and LogTerm: a record with a MessageKey shows no parameter list. LogPlain
// has a wider rule of its own, and LogLine doesn't ask.
bool WithParameters(const log::Payload& p) { return p.MessageKey.empty() && !p.MessageParameters.empty(); }

// Quotes keep a value with spaces in one piece and make an empty one visible: a b becomes "a b",
// while ab stays bare.
std::string LogfmtValue(const std::string& v) {
  if (v.empty() || v.find(' ') != std::string::npos) return "\"" + v + "\"";
  return v;
}

}  // namespace

// Colour needs both the switch and an entry in Colors; a level without an entry comes back plain
// even when colour is on.
std::string LogColorFormatter::Colored(log::Level l, std::string_view text) const {
  if (IsColor()) {
    auto it = Colors.find(l);
    if (it != Colors.end()) return Colorize(it->second, text);
  }
  return std::string(text);
}

std::string LogJSON::Format(const log::Payload& p) const { return PayloadJSON(p, Pretty); }

// Tries the cheapest way first: the payload's own compact append, then this thread's reused
// writer, then Format, which also supplies the error text.
void LogJSON::FormatTo(const log::Payload& p, std::string& out) const {
  // The ways below append a whole record, so they rely on `out` being unchanged when this returns
  // false.
  if (!Pretty && p.AppendJSON(out)) return;
  // The writers of this thread, kept for their storage: a record then costs
  // no allocation and no copy of its text but the one into `out`.
  struct Writers {
    core::JsonWriter compact{false};
    core::JsonWriter pretty{true};
  };
  Writers* writers = ThreadCached<Writers>();
  if (writers == nullptr) {
    out += Format(p);
    return;
  }
  core::JsonWriter& w = Pretty ? writers->pretty : writers->compact;
  // The writer still holds the previous record of this thread; without the reset that text would
  // be written again.
  w.Reset();
  // A payload written without an error is one whole object; anything else
  // takes the general way, for its error text.
  if (auto r = p.WriteJSON(w); r && !w.error()) {
    out += w.text();
  } else {
    out += Format(p);
  }
  // An unusually long record does not keep its storage.
  if (w.text().capacity() > 64 * 1024) w.TakeText();
}

// Puts the payload into one flat object. The prefixes keep entries apart from the fixed members
// and from each other: a parameter "level" becomes "param_level" and a property "level" becomes
// "prop_level".
std::string LogFlatJSON::Format(const log::Payload& p) const {
  nlohmann::json flat = nlohmann::json::object();
  flat["version"] = p.Version;
  flat["level"] = log::ToString(p.Level);
  flat["source"] = p.Source;
  flat["message"] = p.Message;
  flat["timeStamp"] = p.TimeStamp;
  if (!p.MessageKey.empty()) flat["messageId"] = p.MessageKey;
  for (const auto& [k, v] : p.MessageParameters) flat["param_" + k] = v;
  for (const auto& [k, v] : p.Properties) flat["prop_" + k] = v;
  auto text = core::JsonText(flat, Pretty);
  if (text) return *text;
  // The error goes through the JSON library first so that its text is escaped; the unescaped
  // JSONErrorForm is left for when that fails too.
  auto err = core::JsonText(nlohmann::json({{"error", text.error().text()}}), Pretty);
  return err ? *err : JSONErrorForm(text.error().text());
}

// Unlike LogFile and LogTerm, this form writes the full source, doesn't pad the level, and puts
// the parameters before the message whatever the MessageKey.
std::string LogLine::Format(const log::Payload& p) const {
  return PayloadTime(p).Format(LineTimeStampFormat) + " " + Colored(p.Level, LevelUpper(p.Level)) + " [" +
         Location(p) + "] [" + p.Source + "] - " + log::ParametersString(p.MessageParameters) + " " + p.Message;
}

// Built on FormatTo so both give the same text. The base class's FormatTo calls Format, so a class
// that writes Format this way must override FormatTo, or the two would call each other without
// end.
std::string LogFile::Format(const log::Payload& p) const {
  std::string out;
  FormatTo(p, out);
  return out;
}

// Writes stamp, padded level, place, base source, message and parameters, as in "... WARN
// [f.cpp:12] [b] - text [p1:x]". Sizes are added up first and the parts copied after, so a change
// to the layout must be made in both halves.
void LogFile::FormatTo(const log::Payload& p, std::string& out) const {
  // A stamp already in the event layout reads back to the same text.
  std::string made;
  std::string_view stamp = p.TimeStamp;
  if (!IsEventTimeStamp(stamp)) {
    // `made`, like `colored` below, owns the text its view points to and must live until the parts
    // are copied.
    made = TimeStamp(PayloadTime(p));
    stamp = made;
  }
  std::string colored;
  std::string_view level = PaddedLevelUpper(p.Level);
  // Checked here so that an uncoloured record keeps the static name and builds no string.
  if (IsColor() && Colors.count(p.Level) != 0) {
    colored = Colored(p.Level, level);
    level = colored;
  }
  auto [file, line] = Place(p.Properties);
  // An empty file name counts as absent, which also drops the line number and leaves "[]", as
  // Location does.
  if (file != nullptr && file->empty()) file = nullptr;
  const std::string_view source = BaseSourceView(p.Source);
  const bool parameters = WithParameters(p);

  // The record's length is counted first and the line grown once: the
  // parts are then copied in a few word moves each, without a call and a
  // capacity check per part.
  constexpr std::string_view kPlace = " [", kSource = "] [", kMessage = "] - ";
  // Must equal the bytes written below exactly: too small a sum writes past the end of `out`, too
  // large a one leaves zero bytes in the record.
  std::size_t n = stamp.size() + 1 + level.size() + kPlace.size() + kSource.size() + source.size() +
                  kMessage.size() + p.Message.size();
  if (file != nullptr) n += file->size() + 1 + (line != nullptr ? line->size() : 0);
  if (parameters) {
    // With n entries there are n colons and n - 1 spaces between them, plus three for " [" and
    // "]", so 2 + 2n. For p1=x that is 4 plus 3 characters of text, the 7 of " [p1:x]".
    n += 2 + p.MessageParameters.size() * 2;  // " [", "]", a space or ':' per entry
    for (const auto& [k, v] : p.MessageParameters) n += k.size() + v.size();
  }
  const std::size_t at = out.size();
  // May move the buffer, so `d` is taken afterwards and `out` must not grow again while `d` is in
  // use. For the same reason the payload's texts must not lie in `out`.
  out.resize(at + n);
  char* d = out.data() + at;
  auto put = [&d](std::string_view s) {
    core::CopyShort(d, s.data(), s.size());
    d += s.size();
  };
  put(stamp);
  *d++ = ' ';
  put(level);
  put(kPlace);
  if (file != nullptr) {
    put(*file);
    *d++ = ':';
    if (line != nullptr) put(*line);
  }
  put(kSource);
  put(source);
  put(kMessage);
  put(p.Message);
  if (parameters) {
    *d++ = ' ';
    *d++ = '[';
    bool first = true;
    for (const auto& [k, v] : p.MessageParameters) {
      if (!first) *d++ = ' ';
      first = false;
      put(k);
      *d++ = ':';
      put(v);
    }
    *d++ = ']';
  }
}

// The level is padded before it is coloured; the other way round, the escape codes would count
// towards the five places.
std::string LogTerm::Format(const log::Payload& p) const {
  std::string out = Colored(p.Level, PadRight(LevelUpper(p.Level), 5)) + " " +
                    PayloadTime(p).Format(TermTimeStampFormat) + " [" + BaseSource(p.Source) + "] - " + p.Message;
  if (WithParameters(p)) out += " " + log::ParametersString(p.MessageParameters);
  return out;
}

// Properties get a leading underscore to tell them from parameters, so "k" is written as "_k". The
// colour spans the whole line, not just the level.
std::string Logfmt::Format(const log::Payload& p) const {
  std::string out = "timestamp=" + p.TimeStamp + " level=" + log::ToString(p.Level) + " source=" + p.Source +
                    " message=\"" + p.Message + "\"";
  for (const auto& [k, v] : p.Properties) out += " _" + k + "=" + LogfmtValue(v);
  for (const auto& [k, v] : p.MessageParameters) out += " " + k + "=" + LogfmtValue(v);
  return Colored(p.Level, out);
}

// Shortens the level to its first letter, as in "W - text".
std::string LogPlain::Format(const log::Payload& p) const {
  std::string out = Colored(p.Level, LevelUpper(p.Level).substr(0, 1)) + " - " + p.Message;
  // Parameters are also shown when the message is just its key, since such a text has none of them
  // filled in.
  if (!p.MessageParameters.empty() && (p.MessageKey.empty() || p.MessageKey == p.Message))
    out += " " + log::ParametersString(p.MessageParameters);
  return out;
}

std::string LogMessage::Format(const log::Payload& p) const { return Colored(p.Level, p.Message); }

// --- "template" -------------------------------------------------------------

const std::string_view kDefaultLogTemplate =
    "{{ levelColor .Level }} {{ timestamp .TimeStamp \"2006-01-02-15:04:05.000\" }} [{{ .Source }}] - {{ .Message }}";

namespace {

// Resolves a member path of the template against the payload. An empty path, the bare dot, is the
// whole payload as text; an unknown member is an error, which Format turns into the "invalid
// template" text.
core::Result<core::TemplateValue> LookupMember(const log::Payload& p, const std::vector<std::string>& path) {
  if (path.empty()) return core::TemplateValue{p.String(), {}};
  const std::string& f = path[0];
  // One step gives the whole map as text, two give an entry: MessageParameters, p1 yields the
  // value of p1. A missing key reads "<no value>" and is no error, but a third step is, as entries
  // have no members.
  auto in_map = [&](const std::map<std::string, std::string>& m, std::string text) -> core::Result<core::TemplateValue> {
    if (path.size() == 1) return core::TemplateValue{std::move(text), {}};
    if (path.size() > 2) return core::Error::New("can't evaluate field " + path[2]);
    auto it = m.find(path[1]);
    return core::TemplateValue{it == m.end() ? "<no value>" : it->second, {}};
  };
  if (f == "MessageParameters") return in_map(p.MessageParameters, log::ParametersString(p.MessageParameters));
  if (f == "Properties") return in_map(p.Properties, PropertiesString(p.Properties));
  // Must stay below the two maps, the only members that accept a second step.
  if (path.size() > 1) return core::Error::New("can't evaluate field " + path[1]);
  if (f == "Version") return core::TemplateValue{std::to_string(p.Version), static_cast<int>(p.Version)};
  if (f == "TimeStamp") return core::TemplateValue{p.TimeStamp, {}};
  // The number beside the text lets levelColor take the level as it is, without parsing its name.
  if (f == "Level") return core::TemplateValue{log::ToString(p.Level), static_cast<int>(p.Level)};
  if (f == "Source") return core::TemplateValue{p.Source, {}};
  if (f == "MessageKey") return core::TemplateValue{p.MessageKey, {}};
  if (f == "Message") return core::TemplateValue{p.Message, {}};
  return core::Error::New("can't evaluate field " + f);
}

}  // namespace

// Starts out holding an error, so Format has a defined result before NewLogTemplate compiles a
// text. ColorDefault is read once here; later changes to it don't reach this formatter.
LogTemplate::LogTemplate() : LogColorFormatter(ColorDefault.load()), compiled_(core::Error::New("no template")) {}

std::pair<std::shared_ptr<LogTemplate>, core::Error> NewLogTemplate(std::string_view text) {
  // The constructor is private and open to this friend function, which std::make_shared could not
  // use.
  std::shared_ptr<LogTemplate> f(new LogTemplate());
  f->Template = std::string(text);
  // A plain pointer, because the functions are stored in the formatter itself: a shared_ptr
  // captured there would keep it alive forever. It stays valid as the formatter owns the functions
  // and, holding an atomic, can't be copied or moved.
  const LogTemplate* self = f.get();
  f->functions_ = {
      {"levelColor",
       [self](const std::vector<core::TemplateValue>& a) -> core::Result<core::TemplateValue> {
         if (a.size() != 1) return core::Error::New("wrong number of args for levelColor: want 1 got " + std::to_string(a.size()));
         // A level (or version) member carries its number; other texts are read.
         const auto* n = std::any_cast<int>(&a[0].data);
         // A text that names no level doesn't fail the template: the parse error is dropped and
         // the level returned beside it is used.
         log::Level l = n != nullptr ? static_cast<log::Level>(*n) : log::ParseLevel(a[0].text).first;
         return core::TemplateValue{self->Colored(l, LevelUpper(l)), {}};
       }},
      {"timestamp",
       [](const std::vector<core::TemplateValue>& a) -> core::Result<core::TemplateValue> {
         if (a.size() != 2) return core::Error::New("wrong number of args for timestamp: want 2 got " + std::to_string(a.size()));
         auto [t, err] = Time(a[0].text);
         // A stamp that can't be read is shown as it stands instead of failing the whole record.
         if (err) return core::TemplateValue{a[0].text, {}};
         return core::TemplateValue{t.Format(a[1].text), {}};
       }},
  };
  // Parse is given the functions, so functions_ has to be filled before this line.
  f->compiled_ = core::Template::Parse("logTemplate-" + service::BaseExecutable(), text, f->functions_);
  return {f, f->compiled_.error()};
}

// An error from reading the template and one from executing it end in the same text, which
// includes the whole payload so that the record isn't lost.
std::string LogTemplate::Format(const log::Payload& p) const {
  core::Error err = compiled_.error();
  if (!err) {
    auto out = compiled_->Execute([&](const std::vector<std::string>& path) { return LookupMember(p, path); },
                                  functions_);
    if (out) return *out;
    err = out.error();
  }
  return "invalid template: [" + err.text() + "] for " + p.String();
}

}  // namespace event::format
