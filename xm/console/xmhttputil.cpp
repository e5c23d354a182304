/*
 * Holds what the console pages share: escaping and colouring of text, the page frame, time
 * formats, masking of secrets, and copies of task records. Pages append to the output string of
 * their PageCtx, with the head before the body and the trail last. Task data is copied under the
 * locks, and its settings are masked before a snapshot is handed out, so rendering needs no lock.
 * Commands for the manager leave through a queue with a time limit.
 */
#include "xm/console/xmhttputil.h"

#include <algorithm>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/core/text.h"
#include "common/http/url.h"
#include "common/rest/mask.h"
#include "xm/exec/xmrunctx.h"
#include "xm/model/xmstatus.h"
#include "xm/model/xmtextform.h"
#include "xm/options/xmoptions.h"

namespace xm {

// A field that was not sent reads as an empty string, the same as one sent empty.
std::string ConsoleRequest::field(const std::string& name) const {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

std::string htmlEscape(std::string_view text) { return core::HtmlEscape(text); }

// Expects text that is already escaped, because it adds tags. Words match inside longer ones too:
// INFORMATION gets its first four letters coloured.
std::string colorize(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kWords[] = {
      {"NONE", "blue"}, {"INFO", "green"}, {"WARN", "orange"},
      {"ERROR", "red"}, {"PASSING", "green"}, {"CRITICAL", "purple"}};
  std::string s(text);
  // Each pass searches the result of the one before. That works because the added tags are in
  // lower case and no listed word contains another.
  for (const auto& [word, color] : kWords) {
    std::string marked = "<b style=\"color:" + std::string(color) + "\">" + std::string(word) + "</b>";
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = s.find(word, from)) != std::string::npos; from = at + word.size())
      next.append(s, from, at - from).append(marked);
    next.append(s, from, std::string::npos);
    s = std::move(next);
  }
  return s;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  // The search goes on behind each hit in the input, so replacement text is never matched again.
  // The searched text must not be empty, or the position would never advance.
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size())
    out.append(s, at, hit - at).append(to);
  return out.append(s, at, std::string::npos);
}

std::string consoleText(std::string_view text) {
  // Escaping has to come first, as the later steps add entities and tags that it would turn into
  // visible text.
  return colorize(replaceAll(replaceAll(htmlEscape(text), "\n", "<br>"), "  ", "&nbsp&nbsp"));
}

std::string uiLink(std::initializer_list<std::string_view> words) {
  std::string path = "/ui";
  for (std::string_view w : words) {
    path += ' ';
    path += w;
  }
  // The words are joined by blanks first and the whole is escaped as one path, so cmdhelp and x
  // start out as "/ui cmdhelp x".
  return http::EscapePath(path);
}

std::vector<std::string> pathWords(std::string_view path, std::string_view seq) {
  std::string s(path);
  // Blanks of equal length overwrite each separator, so positions stay valid while scanning. With
  // "%20", "/ui%20menu" splits into "/ui" and "menu". The separator must not be empty, or the loop
  // would not end.
  for (std::size_t at = 0; (at = s.find(seq, at)) != std::string::npos; at += seq.size())
    s.replace(at, seq.size(), std::string(seq.size(), ' '));
  return core::Fields(s, " \t\n\r\f\v");
}

std::string tokenField(const PageCtx& c) {
  return "<input type=hidden name=\"token\" value=\"" + htmlEscape(c.s.token) + "\">";
}

// The button is a form of its own that carries the session's token along with the post, so it must
// not be placed inside another form.
std::string postButton(const PageCtx& c, std::string_view action, std::string_view label) {
  return "<form method=POST action=\"" + htmlEscape(action) + "\" style=\"margin:0\">" + tokenField(c) +
         "<button type=submit>" + htmlEscape(label) + "</button></form>";
}

namespace {

constexpr std::string_view kButtonStyle = "padding: 4px 12px;border-radius: 10px;background-color:#8ECCFF";

// The label goes in unescaped and must be HTML already; the command is turned into an escaped
// link.
std::string frameButton(std::string_view command, std::string_view label) {
  return "<button style=\"" + std::string(kButtonStyle) + "\" type=submit formaction=\"" +
         htmlEscape(uiLink({command})) + "\">" + std::string(label) + "</button>";
}

std::string nbsp(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "&nbsp";
  return s;
}

core::Time timeOf(const ConsoleSettings& s, Instant i) {
  // An instant that was never set maps to the zero time, without conversion to the zone, so it
  // stays recognizable as unset.
  if (i == Instant{}) return core::Time();
  return fromInstant(i).In(s.zone);
}

std::string layoutWithDigits(int digits) {
  // Three digits give a layout ending in "05.999Z07:00". The count must not be negative, since the
  // cast would make it enormous.
  return "2006-01-02T15:04:05." + std::string(static_cast<std::size_t>(digits), '9') + "Z07:00";
}

}  // namespace

// Leaves the body element open; writeTrail must follow to close it. The title is escaped here, so
// callers pass plain text.
void writeHead(PageCtx& c, std::string_view title) {
  std::string& o = c.out;
  o += "<!DOCTYPE html>\n<html>\n<head>\n<title>zol-ops-agent  Task Scheduler</title>\n</head>\n<body> \n";
  o += "<form method=POST >\n\t" + frameButton("menu", "Menu") + "\n\t" + nbsp(11) + "\n\t";
  o += "<b style=\"padding: 4px 12px;border-radius: 10px;font-size:1.15em;color:#E1FFFF;background-color:#2E547B;"
       "border:1px solid black;\">&nbsp&nbspzol-ops-agent -- Server name: " +
       htmlEscape(u.name) + " -- " + htmlEscape(title) + "&nbsp&nbsp</b>\n\t";
  o += nbsp(9) + frameButton("help", "Help") + "\n</form><p><hr><p><p>\n";
}

void writeTrail(PageCtx& c) {
  std::string& o = c.out;
  o += "<p><hr><p>\n<form method=POST >\n\t" + frameButton("menu", "Menu") + "\n\t" + nbsp(3) + " ";
  o += "<kbd style=\"color:#0072B2\">Last access: " + htmlEscape(c.s.now().In(c.s.zone).Format(core::kRFC3339Nano)) +
       " From: " + htmlEscape(c.r.remote) + "</kbd>\n\t";
  o += nbsp(4) + frameButton("help", "Help") + "\n</form></body></html>\n";
}

// The body is inserted as it is, so the caller has to escape any plain text in it.
void writePage(PageCtx& c, std::string_view title, std::string_view body) {
  writeHead(c, title);
  c.out += body;
  c.out += '\n';
  writeTrail(c);
}

std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

std::string instantText(const ConsoleSettings& s, Instant i, int digits) {
  return timeOf(s, i).Format(layoutWithDigits(digits));
}

std::string untilText(const ConsoleSettings& s, Instant i) {
  return durationUntilString(timeOf(s, i), s.now());
}

std::string formatLongStr(std::string_view text, int width) {
  if (text.empty()) return "<i>No data</i>";
  // The lower bound keeps the step of the loop below above zero, and the upper one fits the slices
  // to the ruler of 100 columns.
  width = std::clamp(width, 1, 100);
  std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos || nl + 1 < text.size()) return colorize(htmlEscape(text));
  std::string out =
      "      ----+----1----+----2----+----3----+----4----+----5----+----6----+----7----+----8----+----9----+----0   \n";
  for (std::size_t at = 0; at < text.size(); at += static_cast<std::size_t>(width))
    out += fmt::format("{:05d} {}\n", at, htmlEscape(text.substr(at, static_cast<std::size_t>(width))));
  return out;
}

namespace {

bool nameChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' ||
         ch == '.';
}
bool blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }
// Where a value ends: at a blank, a separator of settings or a quote.
bool valueEnd(char ch) { return blank(ch) || ch == ';' || ch == '&' || ch == ',' || ch == '"' || ch == '\''; }

// Leading dashes are dropped so that an option is judged by the same name as a setting; a name
// made of dashes alone is no secret.
bool secretName(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  return !name.empty() && rest::IsSecretEnvName(name);
}

}  // namespace

// Copies the text through while looking for names, and puts the mask in place of the value after a
// secret one. Passwords inside URIs are masked beforehand, whatever name they stand under. The
// flag chooses between a list of settings parted by semicolons and a command line.
std::string maskedSettings(std::string_view text, bool environment) {
  const std::string s = rest::MaskURIPasswords(text);
  std::string out;
  out.reserve(s.size());
  auto space = [&](std::size_t at) { return at < s.size() && (s[at] == ' ' || s[at] == '\t'); };
  std::size_t i = 0;
  while (i < s.size()) {
    if (!nameChar(s[i]) || (i > 0 && nameChar(s[i - 1]))) {
      out += s[i++];
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && nameChar(s[end])) ++end;
    std::string_view name(s.data() + i, end - i);
    out.append(name);
    i = end;
    if (!secretName(name)) continue;
    // Looks ahead past blanks without moving the read position, so nothing is lost from the output
    // if no equals sign follows.
    std::size_t eq = i;
    while (space(eq)) ++eq;
    if (eq < s.size() && s[eq] == '=') {
      // name=value, the value perhaps quoted; in a list of environment
      // settings it runs to the next ';'.
      out.append(s, i, eq + 1 - i);
      i = eq + 1;
      while (space(i)) out += s[i++];
      char quote = i < s.size() && (s[i] == '"' || s[i] == '\'') ? s[i] : '\0';
      if (quote != '\0' && !environment) {
        out += s[i++];
        std::size_t close = s.find(quote, i);
        // The closing quote is left for the main loop to copy. If there is none, everything to the
        // end counts as the value.
        i = close == std::string::npos ? s.size() : close;
      } else if (environment) {
        while (i < s.size() && s[i] != ';') ++i;
      } else {
        while (i < s.size() && !valueEnd(s[i])) ++i;
      }
      // The mask is written for an empty value as well, so the output doesn't tell whether one was
      // set.
      out += rest::kMask;
    } else if (!environment && name.front() == '-' && i < s.size() && blank(s[i])) {
      // An option and its value as the next word, unless that is an option.
      std::size_t w = i;
      while (w < s.size() && blank(s[w])) ++w;
      // Supposing key is a secret name, "-key abc -v" has abc masked, while "-key -v" stays
      // unchanged because the next word is an option.
      if (w < s.size() && s[w] != '-' && !valueEnd(s[w])) {
        out.append(s, i, w - i);
        i = w;
        while (i < s.size() && !blank(s[i])) ++i;
        out += rest::kMask;
      }
    }
  }
  return out;
}

TaskInfoEx maskedTask(TaskInfoEx a) {
  a.Environment = maskedSettings(a.Environment, true);
  a.CollectorParm = maskedSettings(a.CollectorParm, false);
  a.PublishParm = maskedSettings(a.PublishParm, false);
  return a;
}

// A form shows masked values, so an untouched field comes back with the mask in it. Such a field
// equals the masked stored one and gets the stored text back; a field changed in any character is
// taken whole as posted.
void keepStoredSecrets(TaskInfoEx& posted, const TaskInfoEx& stored) {
  const TaskInfoEx shown = maskedTask(stored);
  for (auto part : {&TaskInfoEx::Environment, &TaskInfoEx::CollectorParm, &TaskInfoEx::PublishParm}) {
    if (posted.*part == shown.*part) posted.*part = stored.*part;
  }
}

namespace {

void snapshotRunState(TaskSnapshot& s, const TaskInfo& t, std::size_t outputLimit) {
  auto lk = t.lockRun();
  readRunState(s, t, outputLimit);
}

}  // namespace

// Takes no lock itself, so the caller must hold the task's run lock for the fields to belong
// together.
void readRunState(TaskSnapshot& s, const TaskInfo& t, std::size_t outputLimit) {
  s.taskEndStatus = t.taskEndStatus;
  s.collectorPid = t.collectorPid;
  s.collectorPgid = t.collectorPgid;
  s.publisherPid = t.publisherPid;
  s.lastCollectorPid = t.lastCollectorPid;
  s.lastPublisherPid = t.lastPublisherPid;
  s.workingDirUsed = t.workingDirUsed;
  s.lastCommandStartTime = t.lastCommandStartTime;
  s.lastPublishEndTime = t.lastPublishEndTime;
  s.stats = static_cast<const TTaskStats&>(t);
  const std::string* outs[4] = {&t.lastCmdOut, &t.lastCmdErr, &t.lastPubOut, &t.lastPubErr};
  for (int i = 0; i < 4; ++i) {
    // The size is that of the full output even when the text is cut: 5000 bytes with a limit of 0
    // give size 5000 and an empty text.
    s.outSize[i] = outs[i]->size();
    s.outRun[i] = t.lastOutRun[i];
    s.out[i] = outs[i]->substr(0, outputLimit);
  }
}

// The caller must hold xmTiMutex, at least for reading, while these fields are copied.
void snapshotListed(TaskSnapshot& s, const TaskInfo& t) {
  s.a = static_cast<const TaskInfoEx&>(t);
  s.status = t.TaskStatus;
  s.taskNum = t.taskNum;
}

TaskSnapshot snapshotTask(const TaskInfo& t, std::size_t outputLimit) {
  TaskSnapshot s;
  {
    std::shared_lock<TaskLock> lk(xmTiMutex);
    snapshotListed(s, t);
    unlockAndYield(lk);
  }
  // Masking works on the copy after the list lock is released, which keeps the hold short. The run
  // lock is taken after that, so the two halves of a snapshot may stem from slightly different
  // moments.
  s.a = maskedTask(std::move(s.a));
  snapshotRunState(s, t, outputLimit);
  return s;
}

std::vector<TaskSnapshot> snapshotTasks(const Txmanager& m) {
  std::vector<TaskSnapshot> all;
  std::vector<const TaskInfo*> records;
  {
    // One hold of the read side for the whole list, not three a task: a
    // page of a thousand tasks would otherwise yield the processor three
    // thousand times.
    // The records are taken by address under the hold: a reload may clear
    // the list meanwhile, and a cleared list keeps its records alive but
    // not their places in it.
    std::shared_lock<TaskLock> lk(xmTiMutex);
    all.resize(m.Tasks.size());
    records.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      records.push_back(&m.Tasks[i]);
      snapshotListed(all[i], m.Tasks[i]);
    }
    unlockAndYield(lk);
  }
  // Works from the saved addresses, not from the list, which may have changed by now. The limit of
  // 0 leaves out the output texts but keeps their sizes.
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i].a = maskedTask(std::move(all[i].a));
    snapshotRunState(all[i], *records[i], 0);
  }
  return all;
}

// Gives null for an unknown name. The lock covers the lookup alone, so the caller still needs the
// proper locks to read the record's changing fields.
TaskInfo* findTaskByName(Txmanager& m, const std::string& name) {
  std::shared_lock<TaskLock> lk(xmTiMutex);
  auto it = m.xmTaskNames.find(name);
  return it == m.xmTaskNames.end() ? nullptr : it->second;
}

}  // namespace xm

namespace xm {

bool sendCommand(const PageCtx& c, const std::string& text) {
  core::Chan<std::string> queue = c.m.xmCommand;
  // The wait for the queue is bounded, so a busy manager can't hold a page forever; the caller
  // must check the result to learn whether the command went in.
  return queue.SendFor(text, c.s.commandLimit);
}

}  // namespace xm
