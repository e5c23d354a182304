/*
 * Builds the results of validation tests and writes them as JSON. Message and Verbose both go
 * through newMessage, which fills in the parameters and the translated text; Status then derives
 * the outcome from the summary messages. For JSON, ResultsJSON hands one writer down through
 * results, tests and messages, and the first level that cannot be written stops the whole chain
 * with its error.
 */
#include "validate/types.h"

#include "common/translate/translate.h"

namespace validate {

Result Test::Run(const Config& config) const {
  // A test without a run function gives a result with no messages, which counts as passed.
  if (run == nullptr) return Result::Of(*this);
  return run(config);
}

Result Result::Of(const validate::Test& test) {
  Result r;
  r.Test = test;
  return r;
}

validate::Status Result::Status() const {
  validate::Status s = validate::Status::passed;
  for (const auto& m : Messages) {
    // An error ends the search since nothing ranks higher, while a warning must read on: warn,
    // then error gives failed.
    if (m.Level == MessageLevel::error) return validate::Status::failed;
    if (m.Level == MessageLevel::warn) s = validate::Status::warning;
  }
  return s;
}

validate::Message Result::newMessage(MessageLevel level, int indent, std::string_view id,
                                     const std::vector<translate::Value>& values) {
  validate::Message m;
  m.Level = level;
  m.ID = std::string(id);
  translate::Params params;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Keys count from 1, so the first value is p1. The map orders them as text, which puts p10
    // between p1 and p2.
    const std::string key = "p" + std::to_string(i + 1);
    const std::string text = values[i].Text();
    m.Parameters[key] = text;
    params[key] = translate::Value(text);
  }
  // A negative indent would turn into a huge size here. Verbose clamps it first; other callers
  // must pass 0 or more.
  m.Text = std::string(static_cast<std::size_t>(indent) * 2, ' ') + translate::T(id, params);
  return m;
}

core::Result<void> WriteJSON(core::JsonWriter& w, const Message& m) {
  // The level is converted before the object is opened, so a bad one adds nothing of this message
  // to the writer.
  auto level = MarshalJSON(m.Level);
  if (!level) return level.error();
  w.BeginObject();
  w.Key("level").Raw(*level);
  w.Member("id", m.ID);
  w.Member("parameters", m.Parameters);
  w.Member("text", m.Text);
  w.EndObject();
  return core::Ok();
}

void WriteJSON(core::JsonWriter& w, const Test& t) {
  w.BeginObject();
  w.Member("level", t.Level);
  w.Member("name", t.Name);
  w.Member("description", t.Description);
  w.Member("properties", t.Properties);
  w.Key("tags").BeginArray();
  for (const auto& tag : t.Tags) w.String(tag);
  w.EndArray();
  w.Member("order", t.Order);
  w.EndObject();
}

namespace {

core::Result<void> writeMessages(core::JsonWriter& w, std::string_view key, const std::vector<Message>& list) {
  w.Key(key).BeginArray();
  for (const auto& m : list) {
    if (auto r = WriteJSON(w, m); !r) return r;
  }
  w.EndArray();
  return core::Ok();
}

}  // namespace

core::Result<void> WriteJSON(core::JsonWriter& w, const Result& r) {
  w.BeginObject();
  w.Key("test");
  WriteJSON(w, r.Test);
  if (auto ok = writeMessages(w, "output", r.Output); !ok) return ok;
  if (auto ok = writeMessages(w, "messages", r.Messages); !ok) return ok;
  w.EndObject();
  return core::Ok();
}

core::Result<std::string> ResultsJSON(const std::vector<Result>& results) {
  core::JsonWriter w(true);
  w.BeginArray();
  for (const auto& r : results) {
    if (auto ok = WriteJSON(w, r); !ok) return ok.error();
  }
  w.EndArray();
  return w.Finish();
}

}  // namespace validate
