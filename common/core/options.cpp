/*
 * Defines named, typed command-line options, reads arguments into them and prints their usage.
 * Each option pairs a Flag, which holds its texts, with a FlagValue, which parses and formats
 * through KindOf. The defining methods all end in Define, which fills flags_ and values_. Parse
 * then hands the arguments to ParseOne one option at a time, records in actual_ which options were
 * given and leaves the rest in args_. Options are therefore defined before Parse, and their
 * variables hold the defaults until it runs.
 */
#include "common/core/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>

#include "common/core/duration.h"
#include "common/core/text.h"

namespace core {

// Returned by Parse for -h or -help when no option of that name is defined. Fail prints the usage
// for it but no error text.
const Error ErrHelp = Error::New("flag: help requested");

namespace {

const Error& ParseErr() {
  // Built on first use, so it exists even when a value is parsed during static initialization
  // elsewhere.
  static const Error e = Error::New("parse error");
  return e;
}
const Error& RangeErr() {
  static const Error e = Error::New("value out of range");
  return e;
}

// Digits of `text` in the option syntax: the base from the prefix and the
// magnitude; false when the text is not a number of that form.
Result<std::uint64_t> ParseMagnitude(std::string_view text) {
  // "0x1F" gives 31 and "017" gives 15. A lone "0" is too short for either prefix and stays
  // decimal.
  int base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  // Also reached by "0x", which has nothing left after its prefix.
  if (text.empty()) return ParseErr();
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return ParseErr();
    }
    // Letters pass the test above in every base, so this is what rejects "1f" in decimal and "08"
    // in octal.
    if (d >= base) return ParseErr();
    // Asks whether v * base + d would pass the maximum without computing it, as the product could
    // wrap. In base 10 with v = 1844674407370955161, d = 5 just fits and d = 6 does not.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) {
      overflow = true;  // keep checking the syntax: a bad digit is a parse error
    } else {
      v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
  }
  if (overflow) return RangeErr();
  return v;
}

// Takes what strtod takes, provided that it uses the whole text. The copy is needed because strtod
// wants a terminating zero byte, which a string_view need not have.
Result<double> ParseFloat(std::string_view text) {
  std::string s(text);
  // strtod would skip leading white space, so it is refused here.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return ParseErr();
  // strtod sets errno on a range error but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return ParseErr();
  // Only overflow is an error: "1e999" is out of range, while "1e-999" is taken as the tiny or
  // zero value strtod returns. A literal "inf" sets no ERANGE and is accepted.
  if (errno == ERANGE && std::isinf(v)) return RangeErr();
  return v;
}

// How each built-in kind reads and shows its values.
template <typename T>
struct KindOf;
template <>
struct KindOf<bool> {
  // The kWord texts are shown in help and also compared: UnquoteUsage looks for "float64" and
  // DefaultsText for "string", so a changed word must be changed there too.
  static constexpr const char* kWord = "bool";
  static Result<bool> Parse(std::string_view t) { return ParseFlagBool(t); }
  static std::string Format(bool v) { return v ? "true" : "false"; }
};
template <>
struct KindOf<std::string> {
  static constexpr const char* kWord = "string";
  static Result<std::string> Parse(std::string_view t) { return std::string(t); }
  static std::string Format(const std::string& v) { return v; }
};
template <>
struct KindOf<std::int64_t> {
  static constexpr const char* kWord = "int";
  static Result<std::int64_t> Parse(std::string_view t) { return ParseFlagInt(t); }
  static std::string Format(std::int64_t v) { return std::to_string(v); }
};
template <>
struct KindOf<std::uint64_t> {
  static constexpr const char* kWord = "uint";
  static Result<std::uint64_t> Parse(std::string_view t) { return ParseFlagUint(t); }
  static std::string Format(std::uint64_t v) { return std::to_string(v); }
};
template <>
struct KindOf<double> {
  static constexpr const char* kWord = "float64";
  static Result<double> Parse(std::string_view t) { return ParseFloat(t); }
  static std::string Format(double v) { return DefaultText(v); }
};
template <>
struct KindOf<std::chrono::nanoseconds> {
  static constexpr const char* kWord = "duration";
  static Result<std::chrono::nanoseconds> Parse(std::string_view t) { return ParseDuration(t); }
  static std::string Format(std::chrono::nanoseconds v) { return FormatDuration(v); }
};

// A built-in kind's value stored in the caller's variable, or in storage of
// its own when made without one.
template <typename T>
class TypedValue final : public FlagValue {
 public:
  // Writes the default into the caller's variable at once, replacing what it held. The variable
  // must outlive this object, which keeps only the pointer.
  TypedValue(T* p, T def) : p_(p) { *p_ = std::move(def); }
  // Relies on own_ being declared before p_: members are initialized in that order, and p_ takes
  // its address from own_.
  explicit TypedValue(T def) : own_(std::make_unique<T>(std::move(def))), p_(own_.get()) {}
  T* get() { return p_; }
  Result<void> Set(std::string_view text) override {
    auto v = KindOf<T>::Parse(text);
    // A text that does not parse leaves the stored value as it was.
    if (!v) return v.error();
    *p_ = std::move(*v);
    return Ok();
  }
  std::string String() const override { return KindOf<T>::Format(*p_); }
  std::string Kind() const override { return KindOf<T>::kWord; }
  bool IsBool() const override { return std::is_same_v<T, bool>; }

 private:
  // Empty when the value lives in the caller's variable.
  std::unique_ptr<T> own_;
  T* p_;
};

}  // namespace

// Takes the sign off and leaves base and digits to ParseMagnitude, so "-0x10" gives -16. A second
// sign is no digit and fails there.
Result<std::int64_t> ParseFlagInt(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  auto m = ParseMagnitude(text);
  if (!m) return m.error();
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    // The negative side reaches one further than the positive: 9223372036854775808 is in range
    // only with a minus.
    if (*m > kMaxPos + 1) return RangeErr();
    // The lowest value is returned as a constant, because its magnitude does not fit int64_t and
    // so could not be cast and negated.
    return *m == kMaxPos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*m);
  }
  if (*m > kMaxPos) return RangeErr();
  return static_cast<std::int64_t>(*m);
}

Result<std::uint64_t> ParseFlagUint(std::string_view text) {
  // A "+" is allowed, but "-" is left in place and fails as a bad digit, even in "-0".
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return ParseMagnitude(text);
}

// Only these spellings count; "yes" or "tRUE" is a parse error.
Result<bool> ParseFlagBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  for (auto f : kFalse) {
    if (text == f) return false;
  }
  return ParseErr();
}

// ---------------------------------------------------------------------------

std::pair<std::string, std::string> Flag::UnquoteUsage() const {
  // A name in backquotes is what the usage calls the value: "read `file` first" gives "file" and
  // "read file first". Without a closed pair the kind serves as the name and the usage stays
  // unchanged.
  std::string u = usage;
  auto open = u.find('`');
  if (open != std::string::npos) {
    auto close = u.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = u.substr(open + 1, close - open - 1);
      return {name, u.substr(0, open) + name + u.substr(close + 1)};
    }
  }
  std::string kind = value->Kind();
  // A bool option needs no value, so none is shown unless the usage names one in backquotes.
  if (value->IsBool()) kind.clear();
  if (kind == "float64") kind = "float";
  return {kind, u};
}

// Judged by the default's text, not by the current value, so the answer stays the same after
// parsing. DefaultsText leaves out the defaults for which this is true.
bool Flag::IsZeroDefault() const {
  if (value->IsBool()) return def_value == "false";
  return def_value.empty() || def_value == "0" || def_value == "0s";
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}
FlagSet::~FlagSet() = default;

Flag* FlagSet::Define(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  // The text of the value at this moment becomes the default shown in help. The Flag keeps a plain
  // pointer, which stays valid when the unique_ptr moves into values_, since the object itself
  // does not move.
  Flag f{name, std::move(usage), value->String(), value.get()};
  values_.push_back(std::move(value));
  // A second definition of a name replaces the Flag, but the earlier value stays in values_, so a
  // pointer already handed out for it still points to a live object.
  auto [it, inserted] = flags_.insert_or_assign(std::move(name), std::move(f));
  return &it->second;
}

template <typename T>
T* FlagSet::DefineOwned(T def, std::string name, std::string usage) {
  auto v = std::make_unique<TypedValue<T>>(std::move(def));
  // Fetched before v is moved away. The storage belongs to the value in values_, so callers must
  // not delete it.
  T* p = v->get();
  Define(std::move(v), std::move(name), std::move(usage));
  return p;
}

// This form and its siblings return a pointer to storage kept by the set; it shows the default
// until Parse or Set changes it. The Var forms write to the caller's variable instead.
bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  return DefineOwned<bool>(std::move(def), std::move(name), std::move(usage));
}
void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  Define(std::make_unique<TypedValue<bool>>(p, std::move(def)), std::move(name), std::move(usage));
}
std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  return DefineOwned<std::string>(std::move(def), std::move(name), std::move(usage));
}
void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  Define(std::make_unique<TypedValue<std::string>>(p, std::move(def)), std::move(name), std::move(usage));
}
std::int64_t* FlagSet::Int(std::string name, std::int64_t def, std::string usage) {
  return DefineOwned<std::int64_t>(std::move(def), std::move(name), std::move(usage));
}
void FlagSet::IntVar(std::int64_t* p, std::string name, std::int64_t def, std::string usage) {
  Define(std::make_unique<TypedValue<std::int64_t>>(p, std::move(def)), std::move(name), std::move(usage));
}
std::uint64_t* FlagSet::Uint(std::string name, std::uint64_t def, std::string usage) {
  return DefineOwned<std::uint64_t>(std::move(def), std::move(name), std::move(usage));
}
void FlagSet::UintVar(std::uint64_t* p, std::string name, std::uint64_t def, std::string usage) {
  Define(std::make_unique<TypedValue<std::uint64_t>>(p, std::move(def)), std::move(name), std::move(usage));
}
double* FlagSet::Float64(std::string name, double def, std::string usage) {
  return DefineOwned<double>(std::move(def), std::move(name), std::move(usage));
}
void FlagSet::Float64Var(double* p, std::string name, double def, std::string usage) {
  Define(std::make_unique<TypedValue<double>>(p, std::move(def)), std::move(name), std::move(usage));
}
std::chrono::nanoseconds* FlagSet::Duration(std::string name, std::chrono::nanoseconds def, std::string usage) {
  return DefineOwned<std::chrono::nanoseconds>(std::move(def), std::move(name), std::move(usage));
}
void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def, std::string usage) {
  Define(std::make_unique<TypedValue<std::chrono::nanoseconds>>(p, std::move(def)), std::move(name), std::move(usage));
}

// For values of the caller's own kind: the set takes ownership, and the value's text on arrival is
// recorded as its default.
void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  Define(std::move(value), std::move(name), std::move(usage));
}

// An index past the end gives an empty string, so callers that must tell it from an empty argument
// need the count.
std::string FlagSet::Arg(std::size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

Result<void> FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return Error::New("no such flag -" + std::string(name));
  // A refused value returns before the mark below, so IsSet does not report an option that was
  // only attempted.
  if (auto r = it->second.value->Set(value); !r) return r.error();
  actual_[std::string(name)] = true;
  return Ok();
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

// Visits the options given in arguments or through Set, even when the value given equals the
// default.
void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : flags_) {
    if (IsSet(name)) fn(f);
  }
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : flags_) fn(f);
}

void FlagSet::Usage() const {
  // A usage function of the caller replaces the whole output, and it runs even when out_ is null.
  if (usage_) {
    usage_();
    return;
  }
  if (out_ == nullptr) return;
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults(out_);
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    auto [value_name, usage] = f.UnquoteUsage();
    // Two spaces, a dash and a one-letter name make 4 characters, the longest line that still
    // takes its usage beside it.
    std::string line = "  -" + name;
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter option without a value name fits its usage on the same
    // line; every other usage starts on a line of its own.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string indented;
    for (char c : usage) {
      indented += c;
      // Further lines of a usage text are indented like its first.
      if (c == '\n') indented += "    \t";
    }
    line += indented;
    if (!f.IsZeroDefault()) {
      // Quoted so that spaces and special characters in a text default can be seen.
      if (f.value->Kind() == "string") {
        line += " (default " + Quote(f.def_value) + ")";
      } else {
        line += " (default " + f.def_value + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults(std::ostream* out) const {
  // A null argument means the set's own output; when that is null too, nothing is written.
  std::ostream* o = out ? out : out_;
  if (o) *o << DefaultsText();
}

// The common end of a failed Parse: reports the error, then the usage, and hands the same error
// back for the caller to test with Is.
Result<void> FlagSet::Fail(Error err) {
  if (out_ != nullptr && !err.Is(ErrHelp)) *out_ << err.text() << "\n";
  Usage();
  return err;
}

Result<void> FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program's name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

// Stops at the first argument that is no option, so options after it are left in args_. Values and
// set marks from an earlier call are kept; only args_ starts afresh.
Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_.clear();
  std::size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    if (auto r = ParseOne(args, i, done); !r) {
      // After a failure args_ holds what ParseOne had not consumed: the bad argument itself when
      // its syntax was wrong, otherwise what follows it.
      args_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
      return Fail(r.error());
    }
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

// Reads one option, with its value if that is a separate argument, and moves i past what it used.
// The caller ensures that i is within args. done is set when the options end, and i then stands at
// the first remaining argument.
Result<void> FlagSet::ParseOne(const std::vector<std::string>& args, std::size_t& i, bool& done) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') {  // not an option, or a lone "-"
    done = true;
    return Ok();
  }
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      ++i;
      done = true;
      return Ok();
    }
  }
  std::string name = s.substr(dashes);
  // Refuses "---x" and "-=x" before i moves on.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Error::New("bad flag syntax: " + s);
  ++i;
  // Tells "-o=", which gives an empty value, from "-o", which gives none.
  bool has_value = false;
  std::string value;
  // Only the first "=" separates, so "-o=a=b" gives the value "a=b".
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Checked only after the lookup, so a program can define "h" or "help" as options of its own.
    if (name == "help" || name == "h") return ErrHelp;
    return Error::New("flag provided but not defined: -" + name);
  }
  Flag& f = it->second;
  if (f.value->IsBool()) {
    // A bool never takes the next argument: "-v false" sets v to true, and "false" then ends the
    // options. Turning it off takes "-v=false".
    if (!has_value) value = "true";
    if (auto r = f.value->Set(value); !r) {
      return Error::New("invalid boolean value " + Quote(value) + " for -" + name + ": " + r.error().text());
    }
  } else {
    if (!has_value) {
      if (i >= args.size()) return Error::New("flag needs an argument: -" + name);
      // Taken whatever it looks like, so "-n -5" gives n the value -5.
      value = args[i++];
    }
    if (auto r = f.value->Set(value); !r) {
      return Error::New("invalid value " + Quote(value) + " for flag -" + name + ": " + r.error().text());
    }
  }
  // Reached only once the value was accepted.
  actual_[name] = true;
  return Ok();
}

// Unlike DefaultsText, this prints the usage with its backquotes and names the kind even for a
// bool.
std::string HelpEntry(const Flag& f, bool withValue) {
  std::string out = "  -" + f.name + " " + f.value->Kind() + " ";
  if (withValue) out += "(set " + f.value->String() + ") ";
  auto n = ParseFlagInt(f.def_value);
  // A default that reads as the integer -1 stands for having none. Defaults that are no integers
  // fail to parse and are shown as they are.
  if (n && *n == -1) {
    out += "No default value";
  } else {
    out += "(default " + f.def_value + ")";
  }
  return out + " \n\t" + f.usage + "\n";
}

std::string HelpPage(std::string_view program, std::string_view version, std::string_view buildDate,
                     std::string_view text, const FlagSet& flags) {
  std::string out = "Help for " + std::string(program) + " Ver " + std::string(version) + " (" +
                    std::string(buildDate) + ")\n\n " + std::string(text);
  // Lists every defined option, whether or not it was set.
  flags.VisitAll([&out](const Flag& f) { out += HelpEntry(f); });
  return out;
}

}  // namespace core
