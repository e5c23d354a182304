/*
 * Writes the manager and its tasks as an indented text dump and shows it on a console page. Dumper
 * does the formatting: a record sets the base address and indent, and each field prints its offset
 * from that base, its size, kind and value. Most fields are given twice, as the live member, which
 * supplies offset and size, and as a value that may come from a copy taken under locks.
 * managerRecord walks the manager and calls taskRecord for the listed tasks; displayState escapes
 * the finished text and puts it into the page.
 */
#include "xm/console/xmhttpstate.h"

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

#include "xm/exec/xmrunctx.h"
#include "xm/model/xmstatus.h"

namespace xm {

namespace {

// Writes the dump. A record describes its fields by calling field() for
// each, in declaration order; the offset is the field's distance from the
// record being walked.
class Dumper {
 public:
  // Grows as the walk proceeds; what was written before a failure stays in it.
  std::string out;

  void line(int indent, std::string_view text) {
    out.append(static_cast<std::size_t>(indent), ' ');
    out.append(text);
    out += '\n';
  }

  // A record: its name line and its fields, each guarded so that a field
  // that fails leaves the rest of the dump.
  template <typename R, typename Fields>
  void record(std::string_view typeName, const R& rec, int b, Fields fields) {
    // The guard covers the name line and the whole walk, so an exception ends this record and the
    // caller goes on with its next field.
    guarded([&] {
      line(b + 2, "Name: " + std::string(typeName));
      // Records nest: once TaskInfoEx has been walked inside TaskInfo, the following offsets must
      // count from TaskInfo again.
      const char* saved = base_;
      int savedIndent = indent_;
      base_ = reinterpret_cast<const char*>(&rec);
      indent_ = b;
      fields(*this);
      base_ = saved;
      indent_ = savedIndent;
    });
  }

  // One field; `value` is what to show, `place` the member itself (for its
  // offset and size).
  template <typename V, typename P>
  void fieldAt(std::string_view name, const P& place, const V& value, std::string_view xml = "",
             std::string_view json = "") {
    // Copied because a nested walk sets indent_ to its own depth, while the tag lines below belong
    // at this field's depth.
    const int b = indent_;
    // The distance is taken between two addresses, so `place` must be a member of the very record
    // passed to record(). A member of a snapshot would give a meaningless number.
    line(b + 2, "Variable: " + std::string(name) + " Offset: " +
                    std::to_string(reinterpret_cast<const char*>(&place) - base_));
    // The size of the member object itself: for a string that is sizeof(std::string), however long
    // its text is.
    line(b + 4, "Size: " + std::to_string(sizeof(P)));
    line(b + 4, "Kind: " + std::string(kindOf(value)));
    // Guarded separately, so that the tags still follow when the value cannot be shown.
    guarded([&] { showValue(value, b); });
    if (!xml.empty()) line(b + 4, "XML Tag: " + std::string(xml));
    if (!json.empty()) line(b + 4, "JSON Tag: " + std::string(json));
  }
  template <typename V>
  void field(std::string_view name, const V& value, std::string_view xml = "", std::string_view json = "") {
    // For members read directly: the same object gives the offset, the size and the value.
    fieldAt(name, value, value, xml, json);
  }

  // A list of at most 30 shown elements.
  template <typename Each>
  void list(std::size_t size, int b, Each each) {
    // Indexes 0 to 29 are shown and the dots follow the thirtieth: 5 elements give 5 entries
    // without dots, 100 give 30 entries and the dots. One guard spans the loop, so an exception
    // that leaves each() ends the list, and the caller still writes the closing bracket.
    guarded([&] {
      for (std::size_t i = 0; i < size && i < 30; ++i) {
        each(i, b);
        line(b + 4, ",");
        if (i == 29) line(b + 4, ". . .");
      }
    });
  }

  // A value shown by its type name only.
  struct Named {
    // Used for channels, maps, pointers and structs that are not walked; nothing is read from the
    // member. Both texts are written by hand at the call and do not follow the member's C++ type
    // when it changes.
    std::string kind, type;
  };
  // A byte buffer, shown as a list of bytes.
  struct Bytes {
    // Not owned: the string must outlive the fieldAt call.
    const std::string* s;
  };
  // A nested record with its own walk.
  struct Nested {
    // Called before fieldAt returns, so the walk may capture the caller's locals by reference.
    std::function<void(Dumper&, int)> walk;
  };
  // A list with its own element walk.
  struct List {
    std::size_t size;
    std::function<void(Dumper&, std::size_t, int)> each;
  };

 private:
  template <typename F>
  void guarded(F f) {
    // Only exceptions derived from std::exception are caught; others pass through. The message
    // goes to the left margin, whatever the depth of the failed part.
    try {
      f();
    } catch (const std::exception& e) {
      line(0, std::string("Dump failed: ") + e.what());
    }
  }

  // The overload is chosen by the static type of the value. A plain int is ambiguous here and does
  // not compile, and a char pointer would pick bool instead of string, so values have to arrive as
  // one of these exact types.
  static std::string_view kindOf(bool) { return "bool"; }
  static std::string_view kindOf(std::int64_t) { return "int64"; }
  static std::string_view kindOf(std::uint64_t) { return "uint64"; }
  static std::string_view kindOf(double) { return "float64"; }
  static std::string_view kindOf(const std::string&) { return "string"; }
  static std::string_view kindOf(const Named& n) { return n.kind; }
  static std::string_view kindOf(const Bytes&) { return "slice"; }
  static std::string_view kindOf(const Nested&) { return "struct"; }
  static std::string_view kindOf(const List&) { return "slice"; }
  template <typename T>
  static std::string_view kindOf(const std::atomic<T>& a) {
    // The kind depends only on T; the value is loaded again in showValue.
    return kindOf(a.load());
  }

  void showValue(bool v, int b) { line(b + 4, std::string("Value: ") + (v ? "true" : "false")); }
  void showValue(std::int64_t v, int b) { line(b + 4, "Value: " + std::to_string(v)); }
  void showValue(std::uint64_t v, int b) { line(b + 4, "Value: " + std::to_string(v)); }
  // Six decimals, so 0.5 is shown as 0.500000.
  void showValue(double v, int b) { line(b + 4, fmt::format("Value: {:.6f}", v)); }
  void showValue(const std::string& v, int b) { line(b + 4, "Value: " + v); }
  void showValue(const Named& n, int b) { line(b + 4, "Value: <" + n.type + " Value>"); }
  template <typename T>
  void showValue(const std::atomic<T>& a, int b) {
    showValue(a.load(), b);
  }
  void showValue(const Bytes& v, int b) {
    line(b + 4, "[");
    list(v.s->size(), b + 2, [&](std::size_t i, int bb) {
      // Without the cast a byte of 0xFF would print as -1 where char is signed; with it the range
      // is 0 to 255.
      line(bb + 4, "Value: " + std::to_string(static_cast<unsigned char>((*v.s)[i])));
    });
    line(b + 4, "]");
  }
  // Each level moves four columns to the right: a record at indent 0 writes its names at column 2,
  // and a record nested in one of its fields at column 6.
  void showValue(const Nested& n, int b) { n.walk(*this, b + 4); }
  void showValue(const List& l, int b) {
    line(b + 4, "[");
    list(l.size, b + 2, [&](std::size_t i, int bb) { l.each(*this, i, bb); });
    line(b + 4, "]");
  }

  // Null until a record is entered, so fieldAt and field may be called only from inside a record's
  // walk.
  const char* base_ = nullptr;
  int indent_ = 0;
};

using N = Dumper::Named;

// The task record as one copy taken under its locks; the offsets come from
// the listed record itself.
void taskRecord(Dumper& d, const TaskInfo& t, int b) {
  // Taken before the walk, so that the values printed from it belong together. Below, `t` and `p`
  // supply the places, `s` and `a` the values; swapping them would break the offsets.
  TaskSnapshot s = snapshotTask(t, 30);
  const TaskInfoEx& a = s.a;
  d.record("TaskInfo", t, b, [&](Dumper& d) {
    d.fieldAt("TaskInfoEx", static_cast<const TaskInfoEx&>(t), Dumper::Nested{[&](Dumper& d, int bb) {
      d.record("TaskInfoEx", static_cast<const TaskInfoEx&>(t), bb, [&](Dumper& d) {
        const TaskInfoEx& p = t;
        d.fieldAt("Version", p.Version, a.Version, "Version", "version");
        auto text = [&](std::string_view name, const std::string& place, const std::string& value) {
          // The entry supplies the field name and both tags, so they stay in step with the
          // attribute table. The pointer is used unchecked: every name passed to text() must be in
          // that table.
          const TaskAttr* attr = findTaskAttr(name);
          d.fieldAt(attr->field, place, value, attr->field,
                    std::string(attr->name) + (attr->omitEmpty ? ",omitempty" : ""));
        };
        text("taskName", p.TaskName, a.TaskName);
        text("description", p.Description, a.Description);
        text("hostType", p.HostType, a.HostType);
        text("runType", p.TaskRunType, a.TaskRunType);
        d.fieldAt("ExeFreq", p.ExeFreq, N{"struct", "TaskTime"}, "ExeFreq", "frequency");
        text("workingDir", p.WorkingDir, a.WorkingDir);
        text("environment", p.Environment, a.Environment);
        d.fieldAt("MaxRunTime", p.MaxRunTime, N{"struct", "TaskDuration"}, "MaxRunTime", "maxRunTime");
        text("timeOutAction", p.TimeOutAction, a.TimeOutAction);
        text("errorAction", p.ErrorAction, a.ErrorAction);
        text("command", p.CollectorPgm, a.CollectorPgm);
        text("commandArgs", p.CollectorParm, a.CollectorParm);
        text("commandType", p.CollectorType, a.CollectorType);
        text("publisherType", p.Publisher, a.Publisher);
        text("publisherCommand", p.PublishPgm, a.PublishPgm);
        text("publisherArgs", p.PublishParm, a.PublishParm);
      });
    }});
    // A "-" is printed as the tag; an empty tag, as in the usage and count records, leaves the tag
    // line out.
    d.fieldAt("TaskStatus", t.TaskStatus, s.status, "-", "-");
    d.fieldAt("taskNum", t.taskNum, s.taskNum, "-", "-");
    d.fieldAt("taskEndStatus", t.taskEndStatus, s.taskEndStatus, "-", "-");
    d.fieldAt("collectorPid", t.collectorPid, s.collectorPid, "-", "-");
    d.fieldAt("collectorPgid", t.collectorPgid, s.collectorPgid, "-", "-");
    d.fieldAt("publisherPid", t.publisherPid, s.publisherPid, "-", "-");
    d.fieldAt("indPubChan", t.indPubChan, N{"chan", "chan TPubTaskData"}, "-", "-");
    d.fieldAt("lastCollectorPid", t.lastCollectorPid, s.lastCollectorPid, "-", "-");
    d.fieldAt("lastPublisherPid", t.lastPublisherPid, s.lastPublisherPid, "-", "-");
    const TTaskStats& st = s.stats;
    d.fieldAt("ErrorCount", t.ErrorCount, st.ErrorCount, "-", "-");
    d.fieldAt("StdErrCount", t.StdErrCount, st.StdErrCount, "-", "-");
    d.fieldAt("TimeOuts", t.TimeOuts, st.TimeOuts, "-", "-");
    d.fieldAt("TotalTimeOuts", t.TotalTimeOuts, st.TotalTimeOuts, "-", "-");
    d.fieldAt("MsgVolume", t.MsgVolume, st.MsgVolume, "-", "-");
    d.fieldAt("TotalVolume", t.TotalVolume, st.TotalVolume, "-", "-");
    d.fieldAt("AvgVolume", t.AvgVolume, st.AvgVolume, "-", "-");
    d.fieldAt("SystemTime", t.SystemTime, st.SystemTime, "-", "-");
    d.fieldAt("UserTime", t.UserTime, st.UserTime, "-", "-");
    d.fieldAt("tone", t.tone, N{"struct", "Instant"}, "-", "-");
    d.fieldAt("Execs", t.Execs, st.Execs, "-", "-");
    d.fieldAt("TotalExecs", t.TotalExecs, st.TotalExecs, "-", "-");
    d.fieldAt("TotalSysTime", t.TotalSysTime, st.TotalSysTime, "-", "-");
    d.fieldAt("TotalUserTime", t.TotalUserTime, st.TotalUserTime, "-", "-");
    d.fieldAt("AvgSysTime", t.AvgSysTime, st.AvgSysTime, "-", "-");
    d.fieldAt("AvgUserTime", t.AvgUserTime, st.AvgUserTime, "-", "-");
    d.fieldAt("msgLog", t.msgLog, N{"ptr", "*UiLogBuffer"}, "-", "-");
    const char* names[4] = {"lastCmdOut", "lastCmdErr", "lastPubOut", "lastPubErr"};
    // Pointers to the live members, because the offset needs their addresses. Names, places and
    // s.out share one index, so all three must keep the same order.
    const std::string* places[4] = {&t.lastCmdOut, &t.lastCmdErr, &t.lastPubOut, &t.lastPubErr};
    for (int i = 0; i < 4; ++i) d.fieldAt(names[i], *places[i], Dumper::Bytes{&s.out[i]}, "-", "-");
    d.fieldAt("pubParm", t.pubParm, N{"struct", "TPubParm"}, "-", "-");
    d.fieldAt("workingDirUsed", t.workingDirUsed, s.workingDirUsed, "-", "-");
    d.fieldAt("canSleepChan", t.canSleepChan, N{"chan", "chan struct{}"}, "-", "-");
    d.fieldAt("lastCommandStartTime", t.lastCommandStartTime, N{"struct", "Instant"}, "-", "-");
    d.fieldAt("lastPublishEndTime", t.lastPublishEndTime, N{"struct", "Instant"}, "-", "-");
  });
}

// These two convert a figure to exactly the type that one kindOf and showValue overload takes.
std::uint64_t u64(std::uint64_t v) { return v; }
std::int64_t i64(std::int64_t v) { return v; }

void managerRecord(Dumper& d, Txmanager& m) {
  // Fetched once, so that the usage figures and the CPU count come from the same call.
  const TxmRuntimeStats rs = m.runtimeStats();
  d.record("Txmanager", m, 0, [&](Dumper& d) {
    // A reference to the base part of the manager, not a copy: its distance from `m` is the offset
    // shown for TxmSysUsage.
    const TxmSysUsage& us = m;
    d.fieldAt("TxmSysUsage", us, Dumper::Nested{[&](Dumper& d, int b) {
      d.record("TxmSysUsage", us, b, [&](Dumper& d) {
        const TxmSysUsage& v = rs.usage;
        d.fieldAt("Sys", us.Sys, u64(v.Sys));
        d.fieldAt("Alloc", us.Alloc, u64(v.Alloc));
        d.fieldAt("Mallocs", us.Mallocs, u64(v.Mallocs));
        d.fieldAt("Frees", us.Frees, u64(v.Frees));
        d.fieldAt("HeapSys", us.HeapSys, u64(v.HeapSys));
        d.fieldAt("HeapIdle", us.HeapIdle, u64(v.HeapIdle));
        d.fieldAt("HeapInuse", us.HeapInuse, u64(v.HeapInuse));
        d.fieldAt("HeapReleased", us.HeapReleased, u64(v.HeapReleased));
        d.fieldAt("StackInuse", us.StackInuse, u64(v.StackInuse));
        d.fieldAt("StackSys", us.StackSys, u64(v.StackSys));
        d.fieldAt("GCCPUFraction", us.GCCPUFraction, v.GCCPUFraction);
      });
    }});
    const TxmTaskCounts& tc = m;
    d.fieldAt("TxmTaskCounts", tc, Dumper::Nested{[&](Dumper& d, int b) {
      d.record("TxmTaskCounts", tc, b, [&](Dumper& d) {
        d.field("TasksStopped", tc.TasksStopped);
        d.field("TasksActive", tc.TasksActive);
        d.field("TasksSleeping", tc.TasksSleeping);
        d.field("TasksFailed", tc.TasksFailed);
        d.field("TasksInitiated", tc.TasksInitiated);
        d.field("TasksQuiesced", tc.TasksQuiesced);
        d.field("TasksDisabled", tc.TasksDisabled);
        d.field("TasksRanOnce", tc.TasksRanOnce);
      });
    }});
    const TXmBase& xb = m;
    std::int64_t next = 0;
    {
      // Held just for this one copy and released before the tasks are walked, where each snapshot
      // takes its own locks.
      std::shared_lock<TaskLock> lk(xmTiMutex);
      next = m.NextTaskNumber;
    }
    d.fieldAt("TXmBase", xb, Dumper::Nested{[&](Dumper& d, int b) {
      d.record("TXmBase", xb, b, [&](Dumper& d) {
        d.fieldAt("TimeStamp", xb.TimeStamp, N{"struct", "Instant"});
        d.fieldAt("NextTaskNumber", xb.NextTaskNumber, next);
        d.fieldAt("NumCPU", xb.NumCPU, i64(rs.numCPU));
      });
    }});
    d.field("ResourceType", m.ResourceType, "ResourceType", "resourceType");
    d.field("ManagerName", m.ManagerName, "ManagerName", "managerName");
    d.field("definitionLocation", m.definitionLocation, "-", "-");
    d.field("XmPgmVer", m.XmPgmVer, "XmPgmVer", "xmPgmVer");
    d.field("Ver", m.Ver, "Ver", "version");
    d.field("ServType", m.ServType, "ServType", "servType");
    d.field("InitRole", m.InitRole, "InitRole", "initRole");
    d.field("InitImportCount", m.InitImportCount, "InitImportCount", "initImportCount");
    d.field("Port", m.Port, "Port", "port");
    d.field("CommonHostName", m.CommonHostName, "CommonHostName", "commonHostName");
    d.field("UserName", m.UserName, "UserName", "userName");
    d.fieldAt("msgLog", m.msgLog, N{"ptr", "*UiLogBuffer"}, "-", "-");
    const std::size_t count = m.Tasks.size();
    // Each task is copied when its turn comes, so two tasks in one dump may show different
    // moments. The list limit applies here too: at most 30 tasks are written.
    d.fieldAt("Tasks", m.Tasks, Dumper::List{count, [&](Dumper& d, std::size_t i, int b) {
                                 taskRecord(d, m.Tasks[i], b + 4);
                               }},
            "Tasks", "tasks");
    d.field("shutDown", m.shutDown, "-", "-");
    d.field("restart", m.restart, "-", "-");
    d.field("consulAccess", m.consulAccess, "-", "-");
    d.fieldAt("httpServer", m.httpServer, N{"ptr", "*HttpServer"}, "-", "-");
    d.field("httpStarted", m.httpStarted, "-", "-");
    d.field("consulBase", m.consulBase, "-", "-");
    d.field("xmFileName", m.xmFileName, "-", "-");
    d.field("exePath", m.exePath, "-", "-");
    d.field("spoolLoc", m.spoolLoc, "-", "-");
    d.fieldAt("xmCommand", m.xmCommand, N{"chan", "chan string"}, "-", "-");
    d.fieldAt("bkChan", m.bkChan, N{"chan", "chan bkmsg"}, "-", "-");
    d.fieldAt("canSleepChan", m.canSleepChan, N{"chan", "chan struct{}"}, "-", "-");
    d.fieldAt("xmTaskNames", m.xmTaskNames, N{"map", "map[string]*TaskInfo"}, "-", "-");
    d.field("OSType", m.OSType, "OSType", "osType");
    d.field("LangLev", m.LangLev, "LangLev", "langLev");
    d.fieldAt("pubMap", m.pubMap, N{"map", "map[string]chan TPubTaskData"}, "-", "-");
    d.field("completedTaskInstances", m.completedTaskInstances, "-", "-");
    d.field("numThreads", m.numThreads, "-", "-");
    d.field("tasksTotal", m.tasksTotal, "-", "-");
    d.field("allErrorCount", m.allErrorCount, "-", "-");
    d.fieldAt("tasksConfig", m.tasksConfig, N{"ptr", "*tCfg"}, "-", "-");
  });
}

}  // namespace

// The heading and the kind line are written by hand; everything below them comes from the walk,
// starting at indent 0.
std::string dumpManager(Txmanager& m) {
  Dumper d;
  d.line(0, "Struct xmInfo contents:");
  d.line(2, "Kind: ptr");
  managerRecord(d, m);
  return d.out;
}

void displayState(PageCtx& c) {
  writeHead(c, "Internal State");
  c.out += "<div><textarea readonly name=\"body\" rows=\"40\" cols=\"100\">";
  // Task texts may hold markup, and an unescaped "</textarea>" in one would end the text box
  // early.
  c.out += htmlEscape(dumpManager(c.m));
  c.out += "</textarea></div>\n";
  writeTrail(c);
}

}  // namespace xm
