#include "rc/livedrop.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "buildinfo.h"
#include "common/core/options.h"
#include "common/service/version.h"
#include "common/sysutil/hostname.h"
#include "rc/rchttp.h"
#include "rc/rcpipe.h"
#include "rc/rcserver.h"
#include "xl/xllogr.h"

namespace rc {

extern const char* const kLongHelp;

namespace {

// The largest request body taken.
constexpr std::size_t kMaxBody = 32u << 20;
// How long a shutdown waits for requests under way, and then, after writes
// to the pipe child are made to give up, for the rest.
constexpr std::chrono::seconds kRequestGrace(20);
constexpr std::chrono::seconds kAbortGrace(5);
// How long the pipe child has to end after the end of its input.
constexpr std::chrono::seconds kChildGrace(10);

void defineOptions(core::FlagSet& f, Options& u) {
  f.StringVar(&u.l, "log", u.l,
              "Name of the log file used for messages from kiv-live-drop, default if not specified is stderr.");
  f.StringVar(&u.n, "name", u.n, "Name of the kiv-live-drop server. Used as a tag in the server log.");
  f.StringVar(&u.opath, "opath", u.opath, "Path to use for saving payload files.");
  f.IntVar(&u.port, "port", u.port, "TCP port to use for kiv-live-drop http server.");
  f.StringVar(&u.pipex, "pipeto", u.pipex,
              "File name of executable for kiv-live-drop server to start and pipe payloads into.");
  f.StringVar(&u.pipearg, "pipearg", u.pipearg, "Pipeto executable arguments.");
  f.BoolVar(&u.ui, "ui", u.ui, "Make the UI endpoint /ui available for server clients.");
  f.BoolVar(&u.h, "h", false, "Displays this help and exits.");
  f.BoolVar(&u.h, "help", false, "Displays this help and exits.");
  f.BoolVar(&u.v, "v", false, "Displays program version information and exits.");
  f.BoolVar(&u.v, "version", false, "Displays program version information and exits.");
  f.BoolVar(&u.q, "quiet", false, "No output sent to stdout, only the return code is set.");
  f.BoolVar(&u.verbose, "verbose", false, "Output confirmation is returned from server.");
  f.BoolVar(&u.debug, "debug", false, "Display debugging information in output.");
}

// Set by the shutdown command and by the end of serving; main waits on it.
class StopSignal {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The serving thread, joined within a time limit.
class Serving {
 public:
  Serving(HttpServer& http, StopSignal& stop) {
    thread_ = std::thread([this, &http, &stop] {
      http.Serve();
      {
        std::lock_guard<std::mutex> lock(mu_);
        ended_ = true;
        cv_.notify_all();
      }
      stop.Notify();
    });
  }
  // True when serving has ended within `d`; the thread is then joined.
  bool Join(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, d, [this] { return ended_; })) return false;
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
  }
  // A thread that never ended is left to the process's end.
  ~Serving() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

int doexit(LiveDrop& server) {
  xl::Lgi("programEnded", "pgm", kProgramName);
  return server.stats().Snapshot().all.errorCount != 0 ? 2 : 0;
}

}  // namespace

int Main(int argc, char** argv) {
  Options u;
  core::FlagSet flags{std::string(kProgramName)};
  defineOptions(flags, u);
  if (!flags.Parse(argc, argv)) return 2;
  if (u.h) {
    std::cout << core::HelpPage(kProgramName, kProgramVersion, core::BuildDate(), kLongHelp, flags) << std::flush;
    return 0;
  }
  if (u.v) {
    std::cout << service::Version(kProgramName, kProgramVersion) << "\n" << std::flush;
    return 0;
  }
  const core::Time startTime = core::Time::Now();
  const std::string serverHost = sysutil::Hostname();

  xl::InitLogWtr(u.n, u.debug, 1, u.l, u.q);
  xl::Lgi("logStarted", "pgm", kProgramName, "ver", kProgramVersion, "verdate", core::BuildDate());
  if (flags.NArg() > 0) {
    xl::Lgf("invalidOptionNear", "arg", flags.Arg(0));
    return 3;
  }
  // A child that has gone must give a write error, not end the server.
  ::signal(SIGPIPE, SIG_IGN);

  PipeTask pipe;
  bool piping = false;
  if (!u.pipex.empty()) {
    pipe.Start(u.pipex, u.pipearg);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    piping = pipe.Piping();
  }
  xl::Lgi("serverPort", "port", serverHost + ":" + std::to_string(u.port));

  StopSignal stop;
  LiveDrop server(u, piping ? &pipe : nullptr,
                  {.requestShutdown = [&stop] { stop.Notify(); }, .serverHost = serverHost, .startTime = startTime});
  HttpServer http([&server](const Request& r, Reply& w) { server.ServeHTTP(r, w); }, kMaxBody);
  if (auto bound = http.Bind(u.port); !bound) {
    xl::Lge("serverListenError", "port", u.port, "error", bound.error());
    pipe.Stop(kChildGrace);
    (void)doexit(server);
    return 3;
  }
  Serving serving(http, stop);
  stop.Wait();
  // No new connections; the requests under way finish, within limits.
  http.Stop();
  if (!serving.Join(kRequestGrace)) {
    pipe.AbortWrites();
    if (!serving.Join(kAbortGrace)) {
      xl::Lgw("requestsStillRunning", "seconds", (kRequestGrace + kAbortGrace).count());
      pipe.Stop(kChildGrace);
      const int code = doexit(server);
      std::cout << std::flush;
      std::_Exit(code);  // the threads still running would outlive what they use
    }
  }
  pipe.Stop(kChildGrace);
  return doexit(server);
}

}  // namespace rc
