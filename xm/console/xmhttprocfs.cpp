#include "xm/console/xmhttprocfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "common/core/error.h"
#include "xm/model/xmtextform.h"

namespace xm {

namespace {

// A /proc file is a page or two; anything larger is not one.
constexpr std::size_t kMaxProcFile = 1 << 20;
constexpr std::size_t kMaxStatusLine = 64 << 10;

template <typename T>
T number(std::string_view s, int base = 10) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return T{};
  return v;
}

enum class ReadFault { kNone, kOpen, kRead };

// The whole file, bounded; the fault says which step failed.
ReadFault readProcFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return ReadFault::kOpen;
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadFault::kRead;
    if (n == 0) return ReadFault::kNone;
    if (out.size() + static_cast<std::size_t>(n) > kMaxProcFile) return ReadFault::kRead;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string procFile(const std::string& root, std::int64_t pid, std::string_view name) {
  return root + "/" + std::to_string(pid) + "/" + std::string(name);
}

}  // namespace

core::Result<TProcstat> parseProcstat(std::int64_t pid, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.remove_suffix(1);
  TProcstat p;
  p.pid = number<std::int64_t>(text.substr(0, text.find(' ')));
  std::size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return core::Error::New("Bad command (name) format for process ID: " + std::to_string(pid));
  p.tcomm = std::string(text.substr(open, close - open + 1));
  std::vector<std::string_view> items;
  if (close + 2 <= text.size()) {
    std::string_view rest = text.substr(close + 2);
    for (std::size_t from = 0;;) {
      std::size_t blank = rest.find(' ', from);
      items.push_back(rest.substr(from, blank == std::string_view::npos ? std::string_view::npos : blank - from));
      if (blank == std::string_view::npos) break;
      from = blank + 1;
    }
  }
  auto item = [&](std::size_t i) { return i < items.size() ? items[i] : std::string_view(); };
  auto s = [&](std::size_t i) { return number<std::int64_t>(item(i)); };
  auto u = [&](std::size_t i) { return number<std::uint64_t>(item(i)); };
  p.state = std::string(item(0));
  p.ppid = s(1);
  p.pgid = s(2);
  p.sid = s(3);
  p.ttyNr = s(4);
  p.ttyPgrp = s(5);
  p.flags = number<std::uint32_t>(item(6));
  p.minFlt = u(7);
  p.cminFlt = u(8);
  p.majFlt = u(9);
  p.cmajFlt = u(10);
  p.utime = s(11);
  p.stime = s(12);
  p.cutime = s(13);
  p.cstime = s(14);
  p.priority = s(15);
  p.nice = s(16);
  p.numThreads = s(17);
  p.itRealValue = s(18);
  p.startTime = u(19);
  p.vsize = u(20);
  p.rss = s(21);
  p.rsslim = u(22);
  return p;
}

core::Result<TProcstatus> parseProcstatus(std::int64_t pid, std::string_view text) {
  std::map<std::string, std::string, std::less<>> kv;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t nl = text.find('\n', from);
    std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    from = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.size() > kMaxStatusLine)
      return core::Error::New("Error reading process information for " + std::to_string(pid));
    auto pieces = scanAll(line, ": \t");
    if (pieces.size() >= 2) kv[pieces[0]] = pieces[1];
    else if (pieces.size() == 1) kv[pieces[0]] = "0";
  }
  auto text_ = [&](std::string_view key) {
    auto it = kv.find(key);
    return it == kv.end() ? std::string() : it->second;
  };
  auto i = [&](std::string_view key) { return number<std::int64_t>(text_(key)); };
  auto mask = [&](std::string_view key) { return number<std::uint64_t>(text_(key), 16); };
  TProcstatus st;
  st.State = text_("State");
  st.Tgid = i("Tgid");
  st.Ngid = i("Ngid");
  st.Pid = i("Pid");
  st.PPid = i("PPid");
  st.TracerPid = i("TracerPid");
  st.Uid = i("Uid");
  st.Gid = i("Gid");
  st.FDSize = i("FDSize");
  st.Groups = text_("Groups");
  st.NStgid = i("NStgid");
  st.NSpid = i("NSpid");
  st.NSpgid = i("NSpgid");
  st.NSsid = i("NSsid");
  st.VmPeak = i("VmPeak");
  st.VmSize = i("VmSize");
  st.VmLck = i("VmLck");
  st.VmPin = i("VmPin");
  st.VmHWM = i("VmHWM");
  st.VmRSS = i("VmRSS");
  st.VmData = i("VmData");
  st.VmStk = i("VmStk");
  st.VmExe = i("VmExe");
  st.VmLib = i("VmLib");
  st.VmPTE = i("VmPTE");
  st.VmPMD = i("VmPMD");
  st.VmSwap = i("VmSwap");
  st.HugetlbPages = i("HugetlbPages");
  st.Threads = i("Threads");
  st.SigQ = text_("SigQ");
  st.SigPnd = mask("SigPnd");
  st.ShdPnd = mask("ShdPnd");
  st.SigBlk = mask("SigBlk");
  st.SigIgn = mask("SigIgn");
  st.SigCgt = mask("SigCgt");
  st.CapInh = mask("CapInh");
  st.CapPrm = mask("CapPrm");
  st.CapEff = mask("CapEff");
  st.CapBnd = mask("CapBnd");
  st.CapAmb = mask("CapAmb");
  st.Seccomp = i("Seccomp");
  if (std::string cpus = text_("Cpus_allowed"); cpus.size() == 2) {
    auto b = hexToByte(cpus);
    st.Cpus_allowed = b ? *b : 0;
  }
  st.Cpus_allowed_list = text_("Cpus_allowed_list");
  st.Mems_allowed = text_("Mems_allowed");
  st.Mems_allowed_list = text_("Mems_allowed_list");
  st.voluntary_ctxt_switches = i("voluntary_ctxt_switches");
  st.nonvoluntary_ctxt_switches = i("nonvoluntary_ctxt_switches");
  return st;
}

core::Result<TProcstat> procstat(std::int64_t pid, const std::string& procRoot) {
  std::string text;
  switch (readProcFile(procFile(procRoot, pid, "stat"), text)) {
    case ReadFault::kOpen:
      return core::Error::New("Process information for " + std::to_string(pid) + " not found");
    case ReadFault::kRead:
      return core::Error::New("IO failure reading process information for process ID: " + std::to_string(pid));
    case ReadFault::kNone:
      break;
  }
  return parseProcstat(pid, text);
}

core::Result<TProcstatus> procstatus(std::int64_t pid, const std::string& procRoot) {
  std::string text;
  switch (readProcFile(procFile(procRoot, pid, "status"), text)) {
    case ReadFault::kOpen:
      return core::Error::New("Process information for " + std::to_string(pid) + " not found");
    case ReadFault::kRead:
      return core::Error::New("Error reading process information for " + std::to_string(pid));
    case ReadFault::kNone:
      break;
  }
  return parseProcstatus(pid, text);
}

std::vector<std::int64_t> proclist(const std::string& procRoot) {
  std::vector<std::int64_t> ids;
  DIR* d = ::opendir(procRoot.c_str());
  if (d == nullptr) return ids;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      continue;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), ids.emplace_back());
    if (ec != std::errc()) {
      ids.pop_back();
      continue;
    }
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!dir) ids.pop_back();
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// --- the pages ------------------------------------------------------------------

namespace {


std::string pidLink(std::int64_t pid) {
  return "<a href=\"" + htmlEscape(uiLink({"dprocess", std::to_string(pid)})) + "\">" + std::to_string(pid) + "</a>";
}

std::string mask(std::uint64_t v) { return fmt::format("{:016X}", v); }
std::string kb(std::int64_t v) { return std::to_string(v) + " kB"; }

std::string cell(std::string_view v, bool right) {
  return std::string(right ? "<td align=right>" : "<td>") + std::string(v) + "</td>";
}
std::string label(std::string_view l) { return "<td>" + std::string(l) + "</td>"; }
constexpr std::string_view kGrey = "<td bgcolor=lightgray></td>";

}  // namespace

void displayProcesses(PageCtx& c) {
  writeHead(c, "Process Information");
  std::string& o = c.out;
  o += "<p><b>All Processes</b><p>";
  o += kTable;
  o += kHeaderRow;
  for (std::string_view h : {" ", "PID", "PPID", "Status", "Flags", "Minor<br>Faults", "Major<br>Faults",
                             "Vm Size (kB)", "Vm Data (kB)", "Command"})
    o += "<td>" + std::string(h) + "</td>";
  o += "</tr>\n";
  auto ids = proclist(c.s.procRoot);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A process that ended since the list was read has no row.
    auto st = procstat(ids[i], c.s.procRoot);
    if (!st) continue;
    auto ss = procstatus(ids[i], c.s.procRoot);
    if (!ss) continue;
    o += "<tr><td>" + std::to_string(i) + "</td><td>" + pidLink(st->pid) + "</td><td>" + pidLink(st->ppid) +
         "</td><td>" + htmlEscape(st->state) + "</td><td>" + mask(st->flags) + "</td><td>" +
         std::to_string(st->minFlt) + "</td><td>" + std::to_string(st->majFlt) + "</td><td>" +
         std::to_string(ss->VmSize) + "</td><td>" + std::to_string(ss->VmData) + "</td><td>" +
         htmlEscape(st->tcomm) + "</td></tr>\n";
  }
  o += "</table>\n";
  writeTrail(c);
}

void displayProces(PageCtx& c, const std::string& arg) {
  writeHead(c, "Process Information");
  std::string& o = c.out;
  o += "<p><b>Process Information for process ID: " + htmlEscape(arg) + "</b><p>\n";
  std::int64_t pid = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), pid);
  if (arg.empty() || ec != std::errc() || end != arg.data() + arg.size()) {
    o += "<p><b>Invalid process ID " + htmlEscape(arg) + "</b><p>\n";
    return writeTrail(c);
  }
  auto ss = procstatus(pid, c.s.procRoot);
  auto st = ss ? procstat(pid, c.s.procRoot) : core::Result<TProcstat>(ss.error());
  if (!ss || !st) {
    o += "<p><b>Process ID " + std::to_string(pid) + " is not valid or is no longer available.</b><p>\n";
    return writeTrail(c);
  }
  const TProcstatus& s = *ss;
  const TProcstat& t = *st;
  auto num = [](std::int64_t v) { return std::to_string(v); };
  auto row = [&](std::string_view l1, const std::string& v1, bool r1, std::string_view l2, const std::string& v2,
                 bool r2) { o += "<tr>" + label(l1) + cell(v1, r1) + label(l2) + cell(v2, r2) + "</tr>\n"; };
  auto greyRow = [&](std::string_view l2, const std::string& v2) {
    o += "<tr>" + std::string(kGrey) + std::string(kGrey) + label(l2) + cell(v2, false) + "</tr>\n";
  };
  auto sep = [&] {
    o += "<tr>";
    for (int i = 0; i < 4; ++i) o += kGrey;
    o += "</tr>\n";
  };

  o += kTable;
  o += std::string(kHeaderRow) + "<td>Attribute</td><td>Value</td><td>Attribute</td><td>Value</td></tr>\n";
  row("Process ID", num(s.Pid), true, "Priority", num(t.priority), true);
  sep();
  row("User time", num(t.utime), true, "Child user time", num(t.cutime), true);
  row("System time", num(t.stime), true, "Child system time", num(t.cstime), true);
  sep();
  row("Number of threads", num(t.numThreads), true, "Virtual memory peak", kb(s.VmPeak), true);
  row("Execution state", htmlEscape(s.State), true, "Virtual memory size", kb(s.VmSize), true);
  row("Tgid", num(s.Tgid), true, "VmLck", kb(s.VmLck), true);
  row("Ngid", num(s.Ngid), true, "VmPin", kb(s.VmPin), true);
  row("PPid", pidLink(s.PPid), true, "VmHWM", kb(s.VmHWM), true);
  row("TracerPid", num(s.TracerPid), true, "VmRSS", kb(s.VmRSS), true);
  row("Uid", num(s.Uid), true, "VmData", kb(s.VmData), true);
  row("Gid", num(s.Gid), true, "VmStk", kb(s.VmStk), true);
  row("FDSize", num(s.FDSize), true, "VmExe", kb(s.VmExe), true);
  row("Groups", htmlEscape(s.Groups), true, "VmLib", kb(s.VmLib), true);
  row("NStgid", num(s.NStgid), true, "VmPTE", kb(s.VmPTE), true);
  row("NSpid", pidLink(s.NSpid), true, "VmPMD", kb(s.VmPMD), true);
  row("NSpgid", num(s.NSpgid), true, "VmSwap", kb(s.VmSwap), true);
  row("NSsid", num(s.NSsid), true, "HugetlbPages", kb(s.HugetlbPages), true);
  sep();
  row("Threads", num(s.Threads), true, "SigPnd", mask(s.SigPnd), false);
  row("SigQ", htmlEscape(s.SigQ), false, "ShdPnd", mask(s.ShdPnd), false);
  row("Seccomp", num(s.Seccomp), true, "SigBlk", mask(s.SigBlk), false);
  row("Cpus_allowed", fmt::format("{:02X}", s.Cpus_allowed), false, "SigIgn", mask(s.SigIgn), false);
  row("Cpus_allowed_list", htmlEscape(s.Cpus_allowed_list), false, "SigCgt", mask(s.SigCgt), false);
  greyRow("CapInh", mask(s.CapInh));
  row("Mems_allowed_list", htmlEscape(s.Mems_allowed_list), false, "CapPrm", mask(s.CapPrm), false);
  row("voluntary_ctxt_switches", num(s.voluntary_ctxt_switches), true, "CapEff", mask(s.CapEff), false);
  row("nonvoluntary_ctxt_switches", num(s.nonvoluntary_ctxt_switches), true, "CapBnd", mask(s.CapBnd), false);
  greyRow("CapAmb", mask(s.CapAmb));
  o += "</table>\n<p>\n";
  o += kTable;
  o += std::string(kHeaderRow) + "<td>Attribute</td><td>Value</td></tr>\n";
  o += "<tr><td>Mems_allowed</td><td>" + htmlEscape(s.Mems_allowed) + "</td></tr>\n</table>\n";
  writeTrail(c);
}

}  // namespace xm
