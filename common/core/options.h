// Command-line options.
//
// Syntax: an option is one or two dashes followed by its name. A value
// follows after "=" in the same word or as the next word; a bool option
// takes a value only after "=" ("-x=false") and is set true when written
// alone, so in "-x false" the word "false" is the first argument left over.
// Parsing stops at the first word that is not an option, at a lone "-"
// (which is left over) and after "--" (which is dropped). An option given
// twice keeps the last value.
//
// Values: int (signed 64-bit: decimal, "0x" hexadecimal, leading "0" octal,
// optional sign), uint (the same, unsigned), float64, duration
// (ParseDuration), bool ("1", "t", "T", "TRUE", "true", "True", "0", "f",
// "F", "FALSE", "false", "False") and string.
//
// Errors of Parse, each one line (the text of the returned Error):
//   flag provided but not defined: -name
//   flag needs an argument: -name
//   invalid value "abc" for flag -port: parse error
//   invalid value "99999999999999999999" for flag -port: value out of range
//   invalid boolean value "maybe" for -debug: parse error
//   bad flag syntax: ---x
// -h, -help and --help, when no such option is defined, give ErrHelp.
// On any of these, Parse writes the line (not for ErrHelp) and a newline to
// the output stream, then calls the usage function.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"
#include "common/core/result.h"

namespace core {

// Returned by Parse for -h, -help or --help when no such option is defined.
// Text "flag: help requested".
extern const Error ErrHelp;

// The value behind an option. Implement it for option kinds of your own.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Sets the value from its command-line text. The error's text is the
  // reason shown after the colon of "invalid value ...: reason".
  virtual Result<void> Set(std::string_view text) = 0;
  // The current value in its default text form ("7081", "false", "5s",
  // "ops-agent").
  virtual std::string String() const = 0;
  // The kind word: "bool", "string", "int", "uint", "float64", "duration".
  virtual std::string Kind() const = 0;
  // True for switches, which take a value only after "=".
  virtual bool IsBool() const { return false; }
};

// One registered option.
struct Flag {
  std::string name;       // without dashes
  std::string usage;      // the help text
  std::string def_value;  // the default in text form (String() at definition)
  FlagValue* value;       // owned by the FlagSet

  // The value name shown in the option listing: the first back-quoted word of
  // the usage text, else the kind word ("" for bool, "float" for float64); and
  // the usage text with the back quotes of that word removed.
  std::pair<std::string, std::string> UnquoteUsage() const;
  // True when the default is the zero value of its kind ("", "0", "false",
  // "0s"), which the listing does not show.
  bool IsZeroDefault() const;
};

class FlagSet {
 public:
  // `name` is shown in the default usage text ("Usage of <name>:").
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Definitions. Each returns a pointer to the value, owned by the set and
  // valid for its lifetime; the *Var forms store into `p`, which must
  // outlive the set. A name defined twice replaces the earlier definition.
  bool* Bool(std::string name, bool def, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage);
  std::int64_t* Int(std::string name, std::int64_t def, std::string usage);
  std::uint64_t* Uint(std::string name, std::uint64_t def, std::string usage);
  double* Float64(std::string name, double def, std::string usage);
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void IntVar(std::int64_t* p, std::string name, std::int64_t def, std::string usage);
  void UintVar(std::uint64_t* p, std::string name, std::uint64_t def, std::string usage);
  void Float64Var(double* p, std::string name, double def, std::string usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def, std::string usage);
  // An option of a kind of one's own; its default text is value->String().
  void Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage);

  // Parses `args` (without the program name). Parse errors and ErrHelp are
  // returned after being reported as described at the top of this file.
  Result<void> Parse(const std::vector<std::string>& args);
  // Convenience for main(): parses argv[1..argc).
  Result<void> Parse(int argc, const char* const* argv);
  bool Parsed() const { return parsed_; }

  // The arguments left over after the options.
  const std::vector<std::string>& Args() const { return args_; }
  std::size_t NArg() const { return args_.size(); }
  // Argument i of Args(), "" when there is none.
  std::string Arg(std::size_t i) const;

  // The option named `name`, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // Sets an option as if given on the command line (it then counts as set).
  // Errors: "no such flag -name", or the value's own parse error.
  Result<void> Set(std::string_view name, std::string_view value);
  // True when the option was given on the command line (or through Set).
  bool IsSet(std::string_view name) const;

  // The options given on the command line / all options, in ascending byte
  // order of their names.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Where parse errors and the default usage go; std::cerr by default.
  // nullptr writes nothing (the usage function is still called).
  void SetOutput(std::ostream* out) { out_ = out; }
  std::ostream* output() const { return out_; }

  // Replaces the default usage function, which writes "Usage of <name>:\n"
  // and the option listing to the output.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Calls the usage function.
  void Usage() const;

  // The option listing, every option in ascending name order as
  //   "  -name value-name\n    \tusage text (default ...)\n"
  // where a bool option has no value name, a one-letter option without a
  // value name keeps its usage on the same line after a tab, continuation
  // lines of the usage are indented the same way, and "(default ...)" is
  // left out for a zero default (texts are shown quoted: (default "x")).
  std::string DefaultsText() const;
  // Writes DefaultsText() to `out`, or to the output when null.
  void PrintDefaults(std::ostream* out = nullptr) const;

 private:
  Flag* Define(std::unique_ptr<FlagValue> value, std::string name, std::string usage);
  template <typename T>
  T* DefineOwned(T def, std::string name, std::string usage);
  Result<void> Fail(Error err);
  // Parses one option at args[i]; advances i; sets done when parsing stops.
  Result<void> ParseOne(const std::vector<std::string>& args, std::size_t& i, bool& done);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::unique_ptr<FlagValue>> values_;
  std::map<std::string, bool, std::less<>> actual_;  // options set
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::ostream* out_;
  std::function<void()> usage_;
};

// Reads an integer in the option syntax (sign, then decimal, "0x"/"0X"
// hexadecimal or leading-"0" octal). Error texts: "parse error", "value out
// of range".
Result<std::int64_t> ParseFlagInt(std::string_view text);
Result<std::uint64_t> ParseFlagUint(std::string_view text);
// Reads a bool in the option syntax; error text "parse error".
Result<bool> ParseFlagBool(std::string_view text);

// One option's entry in a program's long help page, options visited in
// ascending name order:
//   "  -port int (default 7084) \n\tTCP port to use ...\n"
// The default is printed as it stands (an empty one leaves "(default )");
// a default that reads as the integer -1 gives "No default value" in place
// of the default part. With `withValue` the current value follows the kind
// word: "  -port int (set 8080) (default 7084) \n\t...".
std::string HelpEntry(const Flag& f, bool withValue = false);

// The long help page of the auxiliary tools: "Help for <program> Ver
// <version> (<build date>)", a blank line, a blank and `text`, then the
// HelpEntry of every option in ascending name order.
std::string HelpPage(std::string_view program, std::string_view version, std::string_view buildDate,
                     std::string_view text, const FlagSet& flags);

}  // namespace core
