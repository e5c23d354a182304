/*
 * Turns a task list, or one task, into indented JSON text and back. Writing runs through
 * core::JsonWriter and then widenIndent; both writers share writeTask, which walks the
 * taskAttributes() table, so the table sets which members a task has and their order. Reading
 * parses the text, matches names without regard to case and hands each task object to readTask,
 * which uses the same table. unmarshalManagerJSON gathers everything in a Header copy and a local
 * task vector first and touches the manager only when the whole text has been read, so malformed
 * text or a wrong type leaves it unchanged.
 */
#include "xm/store/xmjson.h"

#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core/json.h"

namespace xm {

namespace {

using ojson = nlohmann::ordered_json;

// The core writer indents by two blanks; task lists use three. Indentation
// is the only white space at the start of a line (texts never hold a raw
// line end), so widening it changes nothing else.
std::string widenIndent(std::string_view text) {
  // Leading blanks are counted instead of copied and written out when the first other character
  // arrives: 4 blanks give 4 / 2 * 3 = 6, and an odd one is kept, so 5 give 7.
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  bool lineStart = true;
  std::size_t blanks = 0;
  for (char c : text) {
    if (lineStart && c == ' ') {
      ++blanks;
      continue;
    }
    if (lineStart) {
      out.append(blanks / 2 * 3 + blanks % 2, ' ');
      blanks = 0;
      lineStart = false;
    }
    out += c;
    // Has to come after the reset above, or an empty line would leave the next line's indentation
    // unwidened.
    if (c == '\n') lineStart = true;
  }
  return out;
}

// Writes the 17 attributes of one task as members of the open object.
void writeTask(core::JsonWriter& w, const TaskInfoEx& t) {
  // Only text attributes go through the table's getter. The other three kinds are each tied to one
  // fixed field, so a second Integer entry in the table would write Version again.
  for (const TaskAttr& a : taskAttributes()) {
    switch (a.kind) {
      case TaskAttr::Kind::Integer:
        w.Member(a.name, t.Version);
        break;
      case TaskAttr::Kind::Time:
        w.Member(a.name, t.ExeFreq.MarshalXML());
        break;
      case TaskAttr::Kind::Duration:
        w.Member(a.name, t.MaxRunTime.String());
        break;
      case TaskAttr::Kind::Text: {
        std::string v = a.get(t);
        // An empty text is left out only where the table allows it; otherwise it is written as "".
        if (a.omitEmpty && v.empty()) break;
        w.Member(a.name, v);
        break;
      }
    }
  }
}

// Compares byte by byte. The casts are needed because std::tolower is undefined for negative char
// values.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// "json: cannot unmarshal <kind> into field "<field>" of type <type>", the
// wording of the core accessors.
core::Error kindError(const ojson& v, std::string_view field, std::string_view type) {
  // A number is shown with its value, as in "number 7". Booleans are named here because
  // type_name() would say "boolean", not "bool".
  std::string kind = v.is_number()    ? "number " + v.dump()
                     : v.is_boolean() ? std::string("bool")
                                      : std::string(v.type_name());
  return core::Error::New("json: cannot unmarshal " + kind + " into field \"" + std::string(field) +
                          "\" of type " + std::string(type));
}

// Converts nothing: a number where a text belongs is an error, not its digits.
core::Result<std::string> asString(const ojson& v, std::string_view field) {
  if (!v.is_string()) return kindError(v, field, "string");
  return v.get<std::string>();
}

// core::JsonAsInt takes the unordered json type, so the value is written out and parsed again to
// change its type. Range and type errors come from there.
core::Result<std::int64_t> asInt(const ojson& v, std::string_view field) {
  nlohmann::json plain = nlohmann::json::parse(v.dump());
  return core::JsonAsInt(plain, field);
}

// Members of one task object, applied in text order (a later member of the
// same name wins); null members leave the attribute as it is, except a null
// time or duration, which the time rules refuse like any other text they do
// not read (taken as zero it would run the task every few seconds).
core::Result<void> readTask(const ojson& obj, TaskInfoEx& t, std::string_view where) {
  // On an error t may already hold the members read before it, so callers pass a fresh record and
  // drop it on failure.
  if (!obj.is_object()) return kindError(obj, where, "object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const TaskAttr* attr = nullptr;
    for (const TaskAttr& a : taskAttributes())
      if (equalFold(it.key(), a.name)) attr = &a;
    if (attr == nullptr) continue;
    if (it.value().is_null() && attr->kind != TaskAttr::Kind::Time && attr->kind != TaskAttr::Kind::Duration)
      continue;
    // Error texts carry the table's spelling, not the one in the text: "VERSION" inside a list is
    // reported as "tasks.version".
    std::string field = std::string(where) + "." + std::string(attr->name);
    switch (attr->kind) {
      case TaskAttr::Kind::Integer: {
        auto n = asInt(it.value(), field);
        if (!n) return n.error();
        t.Version = *n;
        break;
      }
      case TaskAttr::Kind::Time: {
        // A JSON string goes to the reader for plain text, without its quotes. Everything else,
        // null included, goes as raw JSON to UnmarshalJSON, which decides whether to take it.
        auto r = it.value().is_string() ? t.ExeFreq.UnmarshalXML(it.value().get<std::string>())
                                        : t.ExeFreq.UnmarshalJSON(it.value().dump());
        if (!r) return core::Error::Context("json: field \"" + field + "\"", r.error());
        break;
      }
      case TaskAttr::Kind::Duration: {
        auto r = it.value().is_string() ? t.MaxRunTime.UnmarshalXML(it.value().get<std::string>())
                                        : t.MaxRunTime.UnmarshalJSON(it.value().dump());
        if (!r) return core::Error::Context("json: field \"" + field + "\"", r.error());
        break;
      }
      case TaskAttr::Kind::Text: {
        auto s = asString(it.value(), field);
        if (!s) return s.error();
        (void)attr->set(t, *s);
        break;
      }
    }
  }
  return core::Ok();
}

// The header fields the JSON form holds.
struct Header {
  // Working copy of the header during a read. The initializer in unmarshalManagerJSON is
  // positional and the first ten fields share one type, so reordering them here alone would still
  // compile but mix up values.
  std::string ResourceType, ManagerName, XmPgmVer, Ver, ServType, InitRole, CommonHostName, UserName, OSType,
      LangLev;
  std::int64_t InitImportCount = 0, Port = 0;
};

}  // namespace

// The order of the calls is the order of the members in the file, with "tasks" between "userName"
// and "osType"; moving a call changes the written bytes.
core::Result<std::string> marshalManagerJSON(const Txmanager& m) {
  core::JsonWriter w(true);
  w.BeginObject();
  w.Member("resourceType", m.ResourceType);
  w.Member("managerName", m.ManagerName);
  w.Member("xmPgmVer", m.XmPgmVer);
  w.Member("version", m.Ver);
  w.Member("servType", m.ServType);
  w.Member("initRole", m.InitRole);
  w.Member("initImportCount", m.InitImportCount);
  w.Member("port", m.Port);
  w.Member("commonHostName", m.CommonHostName);
  w.Member("userName", m.UserName);
  w.Key("tasks").BeginArray();
  for (std::size_t i = 0; i < m.Tasks.size(); ++i) {
    w.BeginObject();
    writeTask(w, m.Tasks[i]);
    w.EndObject();
  }
  w.EndArray();
  w.Member("osType", m.OSType);
  w.Member("langLev", m.LangLev);
  w.EndObject();
  auto text = w.Finish();
  if (!text) return text.error();
  return widenIndent(*text);
}

core::Result<void> unmarshalManagerJSON(Txmanager& m, std::string_view text) {
  auto doc = core::ParseOrderedJson(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return kindError(*doc, "Txmanager", "object");
  // Starts from the present values, so header members the text lacks, or gives as null, keep what
  // m had.
  Header h{m.ResourceType, m.ManagerName, m.XmPgmVer, m.Ver,      m.ServType,        m.InitRole,
           m.CommonHostName, m.UserName, m.OSType,   m.LangLev, m.InitImportCount, m.Port};
  // Starts empty, unlike the header: a text without "tasks", or with "tasks": null, leaves m with
  // no tasks.
  std::vector<TaskInfo> tasks;
  struct TextField {
    std::string_view key;
    std::string Header::*field;
  };
  static constexpr TextField kTexts[] = {
      {"resourceType", &Header::ResourceType}, {"managerName", &Header::ManagerName},
      {"xmPgmVer", &Header::XmPgmVer},         {"version", &Header::Ver},
      {"servType", &Header::ServType},         {"initRole", &Header::InitRole},
      {"commonHostName", &Header::CommonHostName}, {"userName", &Header::UserName},
      {"osType", &Header::OSType},             {"langLev", &Header::LangLev},
  };
  // Members apply in text order, so {"port": 1, "PORT": 2} ends with port 2. Names matching
  // nothing below are passed over.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& key = it.key();
    const ojson& v = it.value();
    if (v.is_null()) continue;
    bool done = false;
    for (const TextField& f : kTexts) {
      if (!equalFold(key, f.key)) continue;
      auto s = asString(v, f.key);
      if (!s) return s.error();
      h.*f.field = *s;
      done = true;
    }
    if (done) continue;
    if (equalFold(key, "initImportCount") || equalFold(key, "port")) {
      bool port = equalFold(key, "port");
      auto n = asInt(v, port ? "port" : "initImportCount");
      if (!n) return n.error();
      (port ? h.Port : h.InitImportCount) = *n;
    } else if (equalFold(key, "tasks")) {
      if (!v.is_array()) return kindError(v, "tasks", "array");
      // A further "tasks" member under another spelling replaces the earlier tasks instead of
      // adding to them.
      tasks.clear();
      for (const ojson& e : v) {
        TaskInfo t;
        // A null element still counts as a task, one with default values, so later tasks keep
        // their positions.
        if (!e.is_null()) {
          if (auto r = readTask(e, t, "tasks"); !r) return r.error();
        }
        tasks.push_back(std::move(t));
      }
    }
  }
  // Parse and type errors have all returned by now; m changes only from here on.
  m.ResourceType = h.ResourceType;
  m.ManagerName = h.ManagerName;
  m.XmPgmVer = h.XmPgmVer;
  m.Ver = h.Ver;
  m.ServType = h.ServType;
  m.InitRole = h.InitRole;
  m.InitImportCount = h.InitImportCount;
  m.Port = h.Port;
  m.CommonHostName = h.CommonHostName;
  m.UserName = h.UserName;
  m.OSType = h.OSType;
  m.LangLev = h.LangLev;
  // Names mapped for the old tasks would no longer fit the new list, and nothing here maps the new
  // ones.
  m.xmTaskNames.clear();
  m.Tasks.clear();
  for (const TaskInfo& t : tasks) {
    // append returns null when the list takes no more tasks, which ends the load with an error.
    if (m.Tasks.append(t) == nullptr) return taskListFull();
  }
  return core::Ok();
}

// Takes the writer's text directly and so has no error to return, unlike marshalManagerJSON.
std::string marshalTaskJSON(const TaskInfoEx& t) {
  core::JsonWriter w(true);
  w.BeginObject();
  writeTask(w, t);
  w.EndObject();
  return widenIndent(w.text());
}

core::Result<TaskInfo> unmarshalTaskJSON(std::string_view text) {
  auto doc = core::ParseOrderedJson(text);
  if (!doc) return doc.error();
  TaskInfo t;
  // "task" prefixes field names in errors, as in "task.version", where a list says
  // "tasks.version".
  if (auto r = readTask(*doc, t, "task"); !r) return r.error();
  return t;
}

}  // namespace xm
