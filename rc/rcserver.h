// The live-drop server's state and request handlers, free of any HTTP
// library: the HTTP layer (rchttp.h) turns each request into a Request,
// calls ServeHTTP on the request's own thread and sends the Reply back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/error.h"
#include "common/core/result.h"
#include "common/core/timefmt.h"
#include "common/event/event.h"

namespace rc {

// The option values.
struct Options {
  std::string l;                // -log
  std::string n = "live-drop";  // -name
  std::string opath;            // -opath
  std::int64_t port = 7084;     // -port
  std::string pipex;            // -pipeto
  std::string pipearg;          // -pipearg
  bool ui = false;              // -ui
  bool h = false;               // -h, -help
  bool v = false;               // -v, -version
  bool q = false;               // -quiet
  bool verbose = false;         // -verbose
  bool debug = false;           // -debug
};

// The kinds of payload the statistics keep apart.
enum class Kind { amqp, file, pipe };

// The figures of one kind, or of all kinds together.
struct Figures {
  std::uint64_t totalBytes = 0;  // bytes of all successful payloads
  std::uint64_t numCopies = 0;   // number of successful payloads
  std::uint64_t lastBytes = 0;   // bytes of the last successful payload
  double avgtBytes = 0;          // totalBytes / numCopies
  std::uint64_t errorCount = 0;  // errors counted
};

struct Statistics {
  Figures all;
  Figures amqp;
  Figures file;
  Figures pipe;
};

// The process's statistics. Each success or error is one update under the
// one lock, so a reader always sees the kind's and the overall figures agree.
class Stats {
 public:
  // A successful payload of n bytes of the kind.
  void Success(Kind kind, std::uint64_t n);
  // An error that only the overall count shows.
  void Error();
  // An error of the kind: the overall and the kind's count.
  void Error(Kind kind);
  Statistics Snapshot() const;

 private:
  mutable std::mutex mu_;
  Statistics s_;  // guarded by mu_
};

// Request parameters or headers, in the order received.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// One request as the handlers see it.
struct Request {
  std::string method;
  std::string path;        // the URL path, decoded
  std::string scheme;      // the scheme of an absolute request target, else ""
  Pairs params;            // the fields of a form body, then the URL query parameters
  Pairs headers;
  std::string host;        // the Host header
  bool hasOrigin = false;  // whether an Origin header came (browsers send one)
  std::string origin;      // the Origin header
  std::string remoteAddr;  // the client's address
  int remotePort = 0;
  std::string body;        // the bytes read; empty for a form body, whose fields are params
  core::Error bodyError;   // why the body could not be read whole; none when it was
  int bodyRefusal = 0;     // the status that refuses the body unread (413, 415); 0 when taken
  std::size_t formBytes = 0;  // the size of a form body taken apart into params; 0 for any other
  // True once the client has gone away (closed its connection); empty when
  // that cannot be told. Called only while the request is being served.
  std::function<bool()> clientGone = {};

  // The first value of the parameter; "" when absent.
  std::string Param(std::string_view name) const;
  // The client's address and port ("127.0.0.1:5310", "[::1]:5310").
  std::string Client() const;
  // True when the client connects from a loopback address.
  bool FromLoopback() const;
};

struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
};

class PipeTask;

// A bounded count of requests in flight: a request beyond the bound waits
// for a place, a limited time.
class Slots {
 public:
  enum class Taken { yes, busy, gone };
  explicit Slots(int limit) : limit_(limit) {}
  // `yes` once a place is the caller's (Release gives it back); `busy` when
  // none came free within `wait`; `gone` when `gone` (looked at while
  // waiting, when given) says the client has left.
  Taken Take(std::chrono::milliseconds wait, const std::function<bool()>& gone);
  void Release();
  int limit() const { return limit_; }

 private:
  const int limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  int used_ = 0;  // guarded by mu_
};

// What the server takes from its surroundings; tests replace it.
struct Deps {
  std::function<core::Time()> now = {};                    // the clock; Time::Now when empty
  std::function<std::vector<std::string>()> environ = {};  // environment entries; the process's when empty
  std::function<void()> requestShutdown = {};              // called after the shutdown page is built
  std::string token = {};                                  // the page token; random when empty
  std::string serverHost = {};                             // the host name; Hostname() when empty
  core::Time startTime = {};                               // the start; now() when zero
  std::set<std::string> hostNames = {};                    // what a Host may name; this host's names when empty
  std::chrono::milliseconds pipeWait{5000};                // how long a /pipe request waits for a place
};

class LiveDrop {
 public:
  // `pipe` is the running child's task, or null when there is no /pipe route;
  // it must outlive the server.
  LiveDrop(Options options, PipeTask* pipe, Deps deps = {});
  LiveDrop(const LiveDrop&) = delete;
  LiveDrop& operator=(const LiveDrop&) = delete;

  // Dispatches one request by the first word of its path. Safe from any
  // number of threads.
  void ServeHTTP(const Request& r, Reply& w);

  Stats& stats() { return stats_; }
  const Options& options() const { return u_; }
  const std::string& token() const { return token_; }

 private:
  using Handler = void (LiveDrop::*)(const Request&, Reply&);
  struct Route {
    Handler handler;
    bool payload;  // an end point that takes a payload (/log, /fwd, /pipe)
  };

  // End points (rclog.cpp, rcfwd.cpp, rcpipe.cpp).
  void uLog(const Request& r, Reply& w);
  void uForward(const Request& r, Reply& w);
  void uPipe(const Request& r, Reply& w);
  // Pages (rcui.cpp).
  void uHelp(const Request& r, Reply& w);
  void uCmd(const Request& r, Reply& w);
  void faviconHandler(const Request& r, Reply& w);

  // The body, or nullptr after counting and logging its read failure.
  const std::string* readBody(const Request& r);
  // The confirmation reply of -verbose.
  void confirm(const std::string& stamp, Reply& w) const;
  // The current time as the time-stamp text of requests and pages.
  std::string stampNow() const;

  // Payload files (rclog.cpp).
  std::string payloadDir() const;
  // Stores the body as dir/name.tag.type, with tagFor(1), tagFor(2), ... in
  // place of the tag while a file of the name exists.
  void storePayload(const std::string& dir, const std::string& name, const std::string& type,
                    const std::string& tag, const std::function<std::string(int)>& tagFor,
                    const std::string& body);
  // The publish loop of /fwd (rcfwd.cpp): 0 or 1.
  int publishEvents(const std::string& exchange, const std::string& type, const std::string& body);

  // Page frame and pages (rcui.cpp).
  std::string writeHead(std::string_view title) const;
  std::string writeTrail(const Request& r) const;
  void page(const Request& r, Reply& w, std::string_view title, const std::string& content) const;
  void errorPage(const Request& r, Reply& w, const std::string& content) const;
  std::string displayMenu() const;
  std::string displayVersion() const;
  std::string displayAbout() const;
  std::string displayList() const;
  std::string displayInfo() const;
  std::string displayEnv() const;
  // A form button that posts a command with the page token.
  std::string tokenForm(std::string_view command, std::string_view label, std::string_view title) const;
  // True when a state-revealing or state-changing command may run.
  bool commandAllowed(const Request& r) const;
  // Why the request is refused before any route sees it ("" when it may
  // go on): a page asked for by a name that is not this host's, or a
  // browser's request from a page that is not this server's.
  std::string refusal(const Request& r, bool payload) const;

  Options u_;
  PipeTask* pipe_;
  Deps deps_;
  std::string token_;
  std::string serverHost_;
  core::Time startTime_;
  std::set<std::string> hostNames_;
  std::map<std::string, Route, std::less<>> mux_;  // complete before the first request
  Stats stats_;
  Slots pipeSlots_;  // the /pipe requests being served
};

// Every "/", "\", ".", " ", "@", "-", ":", "#", "%" and "*" removed, and
// NUL, which no file name can hold.
std::string rmBadFileNameChars(std::string_view text);

// RFC 3339 with up to nine fraction digits (none when zero) and "Z" or a
// numeric offset: the time stamps of requests and pages.
std::string timeStampText(const core::Time& t);

// The Windows icon of /favicon.ico: 1078 bytes, a 32 by 32 and a 16 by 16
// image of 16 colours.
const std::string& favicon();

// One HTML escape (& < > " ') for every text that comes from a request, the
// environment or the command line.
std::string htmlEscape(std::string_view text);

// A body or parameter as debug records show it: masked whole (maskedText),
// then cut after 1 KiB with the full size noted.
std::string loggedBody(std::string_view body);

// A text with every secret in it masked: the value of a JSON member or of a
// form field (name=value) whose name is a secret's (rest::IsSecretEnvName,
// rest::IsSecretMember: password, my_secret, api_key, token, ...), and the
// password of every URI. A value cut off by the end of the text is masked
// to the end.
std::string maskedText(std::string_view text);

// True for a parameter or header whose value is a secret: the secret names
// of the mask rule and the secret headers (Authorization, Cookie, X-Api-Key,
// X-Auth-Password, ...).
bool isSecretName(std::string_view name);

// The words of a text separated by white space.
std::vector<std::string> fields(std::string_view text);

// Request parameters as debug records show them: "map[name:[a b] tag:[num]]",
// names ascending, secret fields (the page token among them) masked, and
// the names masked as texts too (a JSON body sent as a form is one name).
std::string formText(const Pairs& params);

// Request headers as debug records show them: "map[Accept:[*/*] X-Api-Key:[********]]",
// names in canonical form ascending, secret ones masked, URI passwords masked.
std::string headerText(const Pairs& headers);

// The next JSON value of a body that holds a sequence of them (white space
// between), from `pos` on, written again compact with the members of every
// object in ascending name order and numbers as they were written (integers
// exactly). nullopt at the end of the body; an error when the body is not a
// clean sequence of values. `pos` moves past the value.
core::Result<std::optional<std::string>> nextEvent(std::string_view body, std::size_t& pos);

// The event /fwd publishes for one value of a body (nextEvent's text): the
// payload of the type read from it, in a new envelope. Errors: "parse
// payload failed: ...", "new event failed: ...".
core::Result<event::ZOLEvent> getEvent(const std::string& type, const std::string& bytes);

}  // namespace rc
