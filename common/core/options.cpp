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

const Error ErrHelp = Error::New("flag: help requested");

namespace {

const Error& ParseErr() {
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
  int base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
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
    if (d >= base) return ParseErr();
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) {
      overflow = true;  // keep checking the syntax: a bad digit is a parse error
    } else {
      v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
  }
  if (overflow) return RangeErr();
  return v;
}

class BoolValue final : public FlagValue {
 public:
  BoolValue(bool* p, bool def) : p_(p) { *p_ = def; }
  Result<void> Set(std::string_view text) override {
    auto v = ParseFlagBool(text);
    if (!v) return v.error();
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string Kind() const override { return "bool"; }
  bool IsBool() const override { return true; }

 private:
  bool* p_;
};

class StringValue final : public FlagValue {
 public:
  StringValue(std::string* p, std::string def) : p_(p) { *p_ = std::move(def); }
  Result<void> Set(std::string_view text) override {
    p_->assign(text);
    return Ok();
  }
  std::string String() const override { return *p_; }
  std::string Kind() const override { return "string"; }

 private:
  std::string* p_;
};

class IntValue final : public FlagValue {
 public:
  IntValue(std::int64_t* p, std::int64_t def) : p_(p) { *p_ = def; }
  Result<void> Set(std::string_view text) override {
    auto v = ParseFlagInt(text);
    if (!v) return v.error();
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string Kind() const override { return "int"; }

 private:
  std::int64_t* p_;
};

class UintValue final : public FlagValue {
 public:
  UintValue(std::uint64_t* p, std::uint64_t def) : p_(p) { *p_ = def; }
  Result<void> Set(std::string_view text) override {
    auto v = ParseFlagUint(text);
    if (!v) return v.error();
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string Kind() const override { return "uint"; }

 private:
  std::uint64_t* p_;
};

class FloatValue final : public FlagValue {
 public:
  FloatValue(double* p, double def) : p_(p) { *p_ = def; }
  Result<void> Set(std::string_view text) override {
    std::string s(text);
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return ParseErr();
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return ParseErr();
    if (errno == ERANGE && std::isinf(v)) return RangeErr();
    *p_ = v;
    return Ok();
  }
  std::string String() const override { return DefaultText(*p_); }
  std::string Kind() const override { return "float64"; }

 private:
  double* p_;
};

class DurationValue final : public FlagValue {
 public:
  DurationValue(std::chrono::nanoseconds* p, std::chrono::nanoseconds def) : p_(p) { *p_ = def; }
  Result<void> Set(std::string_view text) override {
    auto v = ParseDuration(text);
    if (!v) return v.error();
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string Kind() const override { return "duration"; }

 private:
  std::chrono::nanoseconds* p_;
};

// A value together with its own storage, for definitions that return a
// pointer instead of writing into the caller's variable.
template <typename T, typename ValueClass>
class Owned final : public FlagValue {
 public:
  explicit Owned(T def) : store_(std::make_unique<T>()), inner_(store_.get(), std::move(def)) {}
  T* get() { return store_.get(); }
  Result<void> Set(std::string_view text) override { return inner_.Set(text); }
  std::string String() const override { return inner_.String(); }
  std::string Kind() const override { return inner_.Kind(); }
  bool IsBool() const override { return inner_.IsBool(); }

 private:
  std::unique_ptr<T> store_;
  ValueClass inner_;
};

}  // namespace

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
    if (*m > kMaxPos + 1) return RangeErr();
    return *m == kMaxPos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*m);
  }
  if (*m > kMaxPos) return RangeErr();
  return static_cast<std::int64_t>(*m);
}

Result<std::uint64_t> ParseFlagUint(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return ParseMagnitude(text);
}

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
  if (value->IsBool()) kind.clear();
  if (kind == "float64") kind = "float";
  return {kind, u};
}

bool Flag::IsZeroDefault() const {
  if (value->IsBool()) return def_value == "false";
  return def_value.empty() || def_value == "0" || def_value == "0s";
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}
FlagSet::~FlagSet() = default;

Flag* FlagSet::Define(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  Flag f{name, std::move(usage), value->String(), value.get()};
  values_.push_back(std::move(value));
  auto [it, inserted] = flags_.insert_or_assign(std::move(name), std::move(f));
  return &it->second;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto v = std::make_unique<Owned<bool, BoolValue>>(std::move(def));
  bool* p = v->get();
  Define(std::move(v), std::move(name), std::move(usage));
  return p;
}
void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  Define(std::make_unique<BoolValue>(p, std::move(def)), std::move(name), std::move(usage));
}
std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  auto v = std::make_unique<Owned<std::string, StringValue>>(std::move(def));
  std::string* p = v->get();
  Define(std::move(v), std::move(name), std::move(usage));
  return p;
}
void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  Define(std::make_unique<StringValue>(p, std::move(def)), std::move(name), std::move(usage));
}
std::int64_t* FlagSet::Int(std::string name, std::int64_t def, std::string usage) {
  auto v = std::make_unique<Owned<std::int64_t, IntValue>>(std::move(def));
  std::int64_t* p = v->get();
  Define(std::move(v), std::move(name), std::move(usage));
  return p;
}
void FlagSet::IntVar(std::int64_t* p, std::string name, std::int64_t def, std::string usage) {
  Define(std::make_unique<IntValue>(p, std::move(def)), std::move(name), std::move(usage));
}
std::uint64_t* FlagSet::Uint(std::string name, std::uint64_t def, std::string usage) {
  auto v = std::make_unique<Owned<std::uint64_t, UintValue>>(std::move(def));
  std::uint64_t* p = v->get();
  Define(std::move(v), std::move(name), std::move(usage));
  return p;
}
void FlagSet::UintVar(std::uint64_t* p, std::string name, std::uint64_t def, std::string usage) {
  Define(std::make_unique<UintValue>(p, std::move(def)), std::move(name), std::move(usage));
}
double* FlagSet::Float64(std::string name, double def, std::string usage) {
  auto v = std::make_unique<Owned<double, FloatValue>>(std::move(def));
  double* p = v->get();
  Define(std::move(v), std::move(name), std::move(usage));
  return p;
}
void FlagSet::Float64Var(double* p, std::string name, double def, std::string usage) {
  Define(std::make_unique<FloatValue>(p, std::move(def)), std::move(name), std::move(usage));
}
std::chrono::nanoseconds* FlagSet::Duration(std::string name, std::chrono::nanoseconds def, std::string usage) {
  auto v = std::make_unique<Owned<std::chrono::nanoseconds, DurationValue>>(std::move(def));
  std::chrono::nanoseconds* p = v->get();
  Define(std::move(v), std::move(name), std::move(usage));
  return p;
}
void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def, std::string usage) {
  Define(std::make_unique<DurationValue>(p, std::move(def)), std::move(name), std::move(usage));
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  Define(std::move(value), std::move(name), std::move(usage));
}

std::string FlagSet::Arg(std::size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

Result<void> FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return Error::New("no such flag -" + std::string(name));
  if (auto r = it->second.value->Set(value); !r) return r.error();
  actual_[std::string(name)] = true;
  return Ok();
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : flags_) {
    if (IsSet(name)) fn(f);
  }
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : flags_) fn(f);
}

void FlagSet::Usage() const {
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
      if (c == '\n') indented += "    \t";
    }
    line += indented;
    if (!f.IsZeroDefault()) {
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
  std::ostream* o = out ? out : out_;
  if (o) *o << DefaultsText();
}

Result<void> FlagSet::Fail(Error err) {
  if (out_ != nullptr && !err.Is(ErrHelp)) *out_ << err.text() << "\n";
  Usage();
  return err;
}

Result<void> FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_.clear();
  std::size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    if (auto r = ParseOne(args, i, done); !r) {
      args_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
      return Fail(r.error());
    }
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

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
  if (name.empty() || name[0] == '-' || name[0] == '=') return Error::New("bad flag syntax: " + s);
  ++i;
  bool has_value = false;
  std::string value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") return ErrHelp;
    return Error::New("flag provided but not defined: -" + name);
  }
  Flag& f = it->second;
  if (f.value->IsBool()) {
    if (!has_value) value = "true";
    if (auto r = f.value->Set(value); !r) {
      return Error::New("invalid boolean value " + Quote(value) + " for -" + name + ": " + r.error().text());
    }
  } else {
    if (!has_value) {
      if (i >= args.size()) return Error::New("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (auto r = f.value->Set(value); !r) {
      return Error::New("invalid value " + Quote(value) + " for flag -" + name + ": " + r.error().text());
    }
  }
  actual_[name] = true;
  return Ok();
}

}  // namespace core
