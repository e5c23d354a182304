/*
 * Converts a manager and its tasks to XML text and back. Both directions take the task attributes
 * from taskAttributes(), while the header elements are listed by hand in the writer and again in
 * the reader, so a new header field needs an entry in both. The writer appends to one string
 * through element(), which escapes the values. The reader parses the whole document with pugixml,
 * collects everything in local variables and changes the manager only once every element has been
 * accepted.
 */
#include "xm/store/xmxml.h"

#include <string>
#include <vector>

#include <pugixml.hpp>

#include "xm/model/xmtasktext.h"

namespace xm {

namespace {

// Character data that any XML reader gives back byte for byte: markup
// characters as entities, line ends and tabs as character references (a
// reader would otherwise normalise them), and characters that XML cannot
// carry at all replaced by U+FFFD.
void appendEscaped(std::string& out, std::string_view text) {
  // Works byte by byte, so multi-byte UTF-8 sequences pass through unchanged. For example, "a<b"
  // followed by a line end becomes "a&lt;b&#xA;".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        // The cast matters where char is signed: without it every byte from 0x80 up would compare
        // as negative and be replaced, which would destroy UTF-8 text.
        if (static_cast<unsigned char>(c) < 0x20) out += "\xEF\xBF\xBD";
        else out += c;
    }
  }
}

// Appends one line with four blanks per level, so level 2 starts at column 8. Only the text is
// escaped; the name goes out as it is and must already be a valid element name.
void element(std::string& out, int level, std::string_view name, std::string_view text) {
  out.append(static_cast<std::size_t>(level) * 4, ' ');
  out += '<';
  out += name;
  out += '>';
  appendEscaped(out, text);
  out += "</";
  out += name;
  out += ">\n";
}

// Trims blanks, tabs and line ends at both ends before parsing, so an indented "\n  42\n" reads as
// 42. The error message quotes the text as it stood before trimming.
core::Result<std::int64_t> parseInt(std::string_view field, std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  std::int64_t n = 0;
  if (parseDecimal(s, n) != std::errc()) {
    return core::Error::New("xml: element " + std::string(field) + ": invalid integer \"" + std::string(text) + "\"");
  }
  return n;
}

// Fills one task from the children of its element. Unknown elements are skipped, and an attribute
// without an element keeps the value that t came with. The first bad value ends the reading, with
// t partly filled, so the caller must drop t on an error.
core::Result<void> readTask(const pugi::xml_node& node, TaskInfoEx& t) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = c.name();
    const TaskAttr* attr = nullptr;
    // Matches the record field name that the writer uses as the tag, not the attribute name that
    // a.name holds.
    for (const TaskAttr& a : taskAttributes())
      if (a.field == name) attr = &a;
    if (attr == nullptr) continue;
    std::string text = c.text().get();
    core::Result<void> r = core::Ok();
    // Integer, Time and Duration values each go to one fixed field, whichever attribute matched.
    // Another attribute of one of these kinds would overwrite that field unless it gets a case of
    // its own.
    switch (attr->kind) {
      case TaskAttr::Kind::Integer: {
        auto n = parseInt(name, text);
        if (!n) return n.error();
        t.Version = *n;
        break;
      }
      case TaskAttr::Kind::Time: r = t.ExeFreq.UnmarshalXML(text); break;
      case TaskAttr::Kind::Duration: r = t.MaxRunTime.UnmarshalXML(text); break;
      case TaskAttr::Kind::Text: r = attr->set(t, text); break;
    }
    if (!r) return core::Error::Context("xml: element Tasks." + std::string(name), r.error());
  }
  return core::Ok();
}

}  // namespace

std::string marshalManagerXML(const Txmanager& m) {
  std::string out = "<Txmanager>\n";
  element(out, 1, "ResourceType", m.ResourceType);
  element(out, 1, "ManagerName", m.ManagerName);
  element(out, 1, "XmPgmVer", m.XmPgmVer);
  element(out, 1, "Ver", m.Ver);
  element(out, 1, "ServType", m.ServType);
  element(out, 1, "InitRole", m.InitRole);
  element(out, 1, "InitImportCount", std::to_string(m.InitImportCount));
  element(out, 1, "Port", std::to_string(m.Port));
  element(out, 1, "CommonHostName", m.CommonHostName);
  element(out, 1, "UserName", m.UserName);
  for (std::size_t i = 0; i < m.Tasks.size(); ++i) {
    const TaskInfo& t = m.Tasks[i];
    out += "    <Tasks>\n";
    for (const TaskAttr& a : taskAttributes()) {
      // Times and durations are written in their own XML form, because readTask hands the text
      // back to the matching UnmarshalXML.
      std::string v = a.kind == TaskAttr::Kind::Time ? t.ExeFreq.MarshalXML()
                      : a.kind == TaskAttr::Kind::Duration ? t.MaxRunTime.MarshalXML()
                                                           : a.get(t);
      element(out, 2, a.field, v);
    }
    out += "    </Tasks>\n";
  }
  element(out, 1, "OSType", m.OSType);
  element(out, 1, "LangLev", m.LangLev);
  out += "</Txmanager>";
  return out;
}

core::Result<void> unmarshalManagerXML(Txmanager& m, std::string_view text) {
  pugi::xml_document doc;
  // Keep text that is white space only, and character references as given.
  pugi::xml_parse_result res =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
  if (!res) return core::Error::New(std::string("xml: ") + res.description() + " at offset " + std::to_string(res.offset));
  pugi::xml_node root = doc.document_element();
  if (!root) return core::Error::New("xml: no root element");

  struct TextField {
    std::string_view name;
    std::string* field;
  };
  // Local copies start with the manager's present values. An absent element therefore keeps its
  // old value, an empty one sets an empty string, and a parse error returns with the manager
  // untouched.
  std::string resourceType = m.ResourceType, managerName = m.ManagerName, xmPgmVer = m.XmPgmVer, ver = m.Ver,
              servType = m.ServType, initRole = m.InitRole, host = m.CommonHostName, user = m.UserName,
              osType = m.OSType, langLev = m.LangLev;
  std::int64_t importCount = m.InitImportCount, port = m.Port;
  const TextField texts[] = {{"ResourceType", &resourceType}, {"ManagerName", &managerName},
                             {"XmPgmVer", &xmPgmVer},         {"Ver", &ver},
                             {"ServType", &servType},         {"InitRole", &initRole},
                             {"CommonHostName", &host},       {"UserName", &user},
                             {"OSType", &osType},             {"LangLev", &langLev}};
  std::vector<TaskInfo> tasks;
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = c.name();
    bool done = false;
    // When an element occurs twice, the later one wins, since each match overwrites the same local
    // variable.
    for (const TextField& f : texts) {
      if (f.name != name) continue;
      *f.field = c.text().get();
      done = true;
    }
    if (done) continue;
    if (name == "InitImportCount" || name == "Port") {
      auto n = parseInt(name, c.text().get());
      if (!n) return n.error();
      (name == "Port" ? port : importCount) = *n;
    } else if (name == "Tasks") {
      TaskInfo t;
      if (auto r = readTask(c, t); !r) return r.error();
      tasks.push_back(std::move(t));
    }
  }
  // From here on the manager is changed. The one error still possible is a full task list, which
  // leaves the new header and the tasks appended so far in place.
  m.ResourceType = resourceType;
  m.ManagerName = managerName;
  m.XmPgmVer = xmPgmVer;
  m.Ver = ver;
  m.ServType = servType;
  m.InitRole = initRole;
  m.InitImportCount = importCount;
  m.Port = port;
  m.CommonHostName = host;
  m.UserName = user;
  m.OSType = osType;
  m.LangLev = langLev;
  m.xmTaskNames.clear();
  m.Tasks.clear();
  for (const TaskInfo& t : tasks)
    if (m.Tasks.append(t) == nullptr) return taskListFull();
  return core::Ok();
}

}  // namespace xm
