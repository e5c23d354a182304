// The console's request and reply, the page frame and the text helpers that
// every console page shares: HTML escaping, status-word colouring, links,
// number and time cells, the ruled listing of a task output, and a snapshot
// of a task read under the locks its writers take.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/timefmt.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmtask.h"

namespace xm {

class TaskRowCache;

// One request as the console sees it.
struct ConsoleRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the URL path, percent-decoded
  std::string target;  // the URL as sent: path and query
  std::string host;    // the Host header ("" when absent)
  std::string origin;  // the Origin header
  bool hasOrigin = false;
  std::string remote;  // "address:port" of the client
  std::multimap<std::string, std::string> form;  // query and posted fields

  bool hasField(const std::string& name) const { return form.count(name) != 0; }
  // The first value of the field, or "".
  std::string field(const std::string& name) const;
};

struct ConsoleReply {
  int status = 200;
  std::string contentType = "text/html; charset=utf-8";
  std::string body;
  // The task list's rows shared with their cache, sent at offset insertAt
  // of body (only when the settings' shareRows asks for it).
  std::shared_ptr<const std::string> insert;
  std::size_t insertAt = 0;
  // Runs once the reply has been handed to the client (forced shutdown).
  std::function<void()> afterSent;
};

// The settings of one running console.
struct ConsoleSettings {
  Txmanager* manager = nullptr;
  // The random value every state-changing request must carry.
  std::string token;
  // Lower-case names and addresses this host answers to; a request whose
  // Host is none of them is refused.
  std::set<std::string> hostNames;
  // The clock of the trail and the "until" cells; the zone of every time.
  std::function<core::Time()> now = [] { return core::Time::Now(); };
  core::Zone zone = core::Zone::Local();
  // How long a scheduler command may wait for the scheduler to take it.
  std::chrono::milliseconds commandLimit{10000};
  // The longest task output a page shows.
  std::size_t maxOutputShown = 1 << 20;
  // Where the process pages read the host's processes.
  std::string procRoot = "/proc";
  // The environment the environment page lists; none: the agent's own.
  std::optional<std::vector<std::string>> environment;
  // Ends the console once the current reply is out (its stop page); none
  // outside a running console.
  std::function<void()> stopSelf;
  // The task list page's rendered rows of a running console; none: every
  // row is rendered anew.
  std::shared_ptr<TaskRowCache> taskRows;
  // Whether the kept rows go into a reply as the cache's own piece
  // (ConsoleReply::insert) instead of being copied into its body: set by
  // the console's transport, which sends the piece in place.
  bool shareRows = false;
};

// The first row of a page's table.
inline constexpr std::string_view kHeaderRow = "<tr bgcolor=\"#4CBFFF\">";

// What a page writer works with: the request, the settings, the manager,
// and the reply it fills.
struct PageCtx {
  const ConsoleSettings& s;
  const ConsoleRequest& r;
  ConsoleReply& reply;
  Txmanager& m;
  std::string& out;
};

// & < > " ' as character references.
std::string htmlEscape(std::string_view text);
// Status words (NONE INFO WARN ERROR PASSING CRITICAL) in coloured bold;
// the text must be escaped already.
std::string colorize(std::string_view text);
// Every `from` in `s` replaced by `to`.
std::string replaceAll(std::string s, std::string_view from, std::string_view to);
// A program's or the log's text: escaped, line ends as breaks, pairs of
// blanks kept, status words coloured.
std::string consoleText(std::string_view text);
// A console command's address: "/ui" and the words, blank-separated and
// percent-encoded, ready for an attribute after htmlEscape.
std::string uiLink(std::initializer_list<std::string_view> words);
// The path split at runs of white space after every `seq` became blanks.
std::vector<std::string> pathWords(std::string_view path, std::string_view seq);

// The hidden token field of the console's own forms.
std::string tokenField(const PageCtx& c);
// A form with one submit button posting the token to a console command.
std::string postButton(const PageCtx& c, std::string_view action, std::string_view label);

void writeHead(PageCtx& c, std::string_view title);
void writeTrail(PageCtx& c);
// A whole page: head, body, trail.
void writePage(PageCtx& c, std::string_view title, std::string_view body);

// Cell texts.
std::string fixed(double v, int decimals);
// RFC 3339 with up to `digits` fraction digits (trailing zeros dropped), in
// the console's zone; the unset instant is year 1, January 1, UTC.
std::string instantText(const ConsoleSettings& s, Instant i, int digits);
// "N.A.", the time left, or "past".
std::string untilText(const ConsoleSettings& s, Instant i);

// The ruled listing of a one-line output or the coloured text of any other,
// escaped; "No data" for an empty one.
std::string formatLongStr(std::string_view text, int width);

// A task's environment or arguments as a page or a log record shows them:
// URI passwords masked, and the value of every setting whose name is a
// secret's: "DB_PASSWORD=x" (in an environment list up to the next ';'),
// and among arguments also "--api-token=x" and "--api-token x".
std::string maskedSettings(std::string_view text, bool environment);
// The task with its environment and both argument lists masked.
TaskInfoEx maskedTask(TaskInfoEx a);
// A posted task whose masked parts came back as the page showed them takes
// the stored values of those parts again.
void keepStoredSecrets(TaskInfoEx& posted, const TaskInfoEx& stored);

// A task as a page shows it, each part read under the lock its writers
// take, its environment and arguments masked.
struct TaskSnapshot {
  TaskInfoEx a;
  std::string status;
  std::int64_t taskNum = 0;
  std::string taskEndStatus;
  std::int64_t collectorPid = 0, collectorPgid = 0, publisherPid = 0;
  std::int64_t lastCollectorPid = 0, lastPublisherPid = 0;
  std::string workingDirUsed;
  Instant lastCommandStartTime{}, lastPublishEndTime{};
  TTaskStats stats;
  // The last outputs, at most `outputLimit` bytes each, and their sizes.
  std::string out[4];
  std::size_t outSize[4] = {0, 0, 0, 0};
  // The start of the run each came from.
  Instant outRun[4]{};
};
TaskSnapshot snapshotTask(const TaskInfo& t, std::size_t outputLimit = 0);
// The parts of a snapshot read under the read side of xmTiMutex (the
// attributes unmasked, the status, the run number), which the caller holds.
void snapshotListed(TaskSnapshot& s, const TaskInfo& t);
// The parts read under the task's run-state lock, which the caller holds.
void readRunState(TaskSnapshot& s, const TaskInfo& t, std::size_t outputLimit);
// Every listed task so, without their outputs.
std::vector<TaskSnapshot> snapshotTasks(const Txmanager& m);

// The record of that name (exact), under the read side of xmTiMutex.
TaskInfo* findTaskByName(Txmanager& m, const std::string& name);

}  // namespace xm

namespace xm {

// Hands a command text to the scheduler's queue, waiting at most the
// settings' limit; false when the scheduler did not take it.
bool sendCommand(const PageCtx& c, const std::string& text);
// The paragraph a page gets when that happened.
inline constexpr std::string_view kNotDelivered = "<p><b>Command not delivered</b>: the scheduler did not take it.";

}  // namespace xm

namespace xm {

// The console's icon: a Windows icon file of two 16-colour images, 32 x 32
// and 16 x 16 pixels.
const std::string& faviconIcon();
// The short tune the version page plays (an Ogg Vorbis file, embedded).
std::string_view versionTune();

}  // namespace xm
