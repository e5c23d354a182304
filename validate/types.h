// The records of a validation run: a registered test, the configuration a
// test runs with, and its result with the messages it recorded, each with
// its JSON form.
//
// A test's run function creates its Result from the registered record,
// records findings as summary messages (Message) and its trace as output
// messages (Verbose), and hands the result to the caller, which owns it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/json.h"
#include "common/core/result.h"
#include "common/translate/value.h"
#include "validate/messagelevels.h"
#include "validate/status.h"

namespace validate {

// Message parameters: "p1", "p2", ... -> the values' plain text forms.
using Parameters = std::map<std::string, std::string>;

// One line of a test's result.
struct Message {
  MessageLevel Level = MessageLevel::debug;
  std::string ID;          // the catalog message id
  validate::Parameters Parameters;  // empty when the message has none
  std::string Text;        // the translated text, after its indentation
};

// The input of a test run. No test reads it; the command passes an empty
// one.
struct Config {
  std::map<std::string, std::string> Properties;
};

struct Result;
using RunFunc = Result (*)(const Config&);

// One registered validation test.
struct Test {
  int Level = 0;            // validation level 1, 2 or 3 at which the test runs
  std::string Name;         // translated when the test was registered
  std::string Description;  // translated likewise
  std::map<std::string, std::string> Properties;
  std::vector<std::string> Tags;
  int Order = 0;            // position among the tests of one level
  RunFunc run = nullptr;    // the test's body; not part of the JSON form

  // Calls the run function with the configuration.
  Result Run(const Config& config) const;
};

// The outcome of one test run.
struct Result {
  validate::Test Test;                      // a copy of the registered test
  std::vector<validate::Message> Output;    // the detailed trace (Verbose)
  std::vector<validate::Message> Messages;  // the findings (Message)

  // A result of the test with both lists empty.
  static Result Of(const validate::Test& test);

  // Appends a summary message built from the catalog id and the values
  // (p1, p2, ... in order), without indentation.
  template <typename... A>
  void Message(MessageLevel level, std::string_view id, const A&... values) {
    Messages.push_back(newMessage(level, 0, id, {translate::Value(values)...}));
  }

  // Appends an output message indented by `indent` (clamped to 0..30) times
  // two blanks.
  template <typename... A>
  void Verbose(MessageLevel level, int indent, std::string_view id, const A&... values) {
    Output.push_back(newMessage(level, indent < 0 ? 0 : (indent > 30 ? 30 : indent), id,
                                {translate::Value(values)...}));
  }

  // Passed unless a summary message says otherwise: warning after a warn
  // message, failed at the first error message. Output messages do not
  // count.
  validate::Status Status() const;

  static validate::Message newMessage(MessageLevel level, int indent, std::string_view id,
                                      const std::vector<translate::Value>& values);
};

// The JSON forms, members in the order declared above, parameters and
// properties in key order, empty maps and lists as {} and []. A message
// level outside the four levels is an error (the writer is then left
// part-way).
core::Result<void> WriteJSON(core::JsonWriter& w, const Message& m);
void WriteJSON(core::JsonWriter& w, const Test& t);
core::Result<void> WriteJSON(core::JsonWriter& w, const Result& r);

// The results as one JSON array indented by two blanks per level; an empty
// list is "[]". The error of a message level that cannot be written.
core::Result<std::string> ResultsJSON(const std::vector<Result>& results);

}  // namespace validate
