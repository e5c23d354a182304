/*
 * Starts other programs and captures their output, and holds the agent's program tables and some
 * small text and resource helpers. The version, help and output queries build a file name, go
 * through runFor to runProgram, and return a fixed sentence instead of an error when the program
 * cannot be run. runProgram does the process work: it creates the pipes, spawns the child, reads
 * until the streams end and then collects the exit status. initProgramTables fills the global host
 * name and start time and has to run before they are used.
 */
#include "xm/xmprog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "buildinfo.h"
#include "common/core/path.h"
#include "common/sysutil/hostname.h"
#include "xm/xmoptions.h"
#include "xm/xmutil.h"

namespace xm {

const std::map<std::string, std::string> eventTypes = {
    {"zol.log", "log"},
    {"zol.metric", "metric"},
    {"zol.notification", "notification"},
    {"zol.ledger", "ledger"},
    {"zol.application.topic", "application"},
};

// GetVersionText and GetHelpText run only programs whose names are keys here; they do not read the
// values.
const std::map<std::string, std::string> KivPgms = {
    {"zol-ops", "-version"},        {"zol-ops-agent", "-version"},   {"zol-peek", "-version"},
    {"zol-check", "-version"},      {"zol-stream", "-version"},      {"zol-watch", "-version"},
    {"zol-archive", "-version"},    {"kiv-config", "-version"},      {"kiv-stress", "-version"},
    {"kiv-live-drop", "-version"},  {"kiv-outlog", "-version"},      {"kiv-oa", "-version"},
    {"zol-alert-track", "-version"}, {"zol-event-pub", "-version"},  {"zol-event-sub", "-version"},
    {"kiv-runzoljob", "-version"},  {"kiv-event-sweep", "-version"}, {"kiv-sysinfo", "-version"},
    {"ops-vorn-admin", "-version"},
};

std::string VERDATE = core::BuildDate();
std::string serverHost;
core::Time startTime;

void initProgramTables() {
  VERDATE = core::BuildDate();
  serverHost = sysutil::Hostname();
  startTime = core::Time::Now();
}

std::string commaFormat(std::int64_t n) {
  // The magnitude as unsigned, so that the most negative value has one.
  std::uint64_t mag = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string digits = std::to_string(mag), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the number of digits left is a multiple of three. For 1234567 that
    // is before index 1 (six left) and index 4 (three left), giving "1,234,567"; i > 0 prevents a
    // leading comma for 123.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Returns a flag, not the exit code: 0 when the status is a zero, 1 for everything else. "exit
// status 0" is reduced to "0" and gives 0, while "exit status 2", an empty text and "signal:
// killed" all give 1.
int errorsFromStatus(std::string_view status) {
  std::string rest(status);
  // 11 is the length of "exit status"; the blank after it goes with the next statement.
  for (std::size_t p; (p = rest.find("exit status")) != std::string::npos;) rest.erase(p, 11);
  std::erase(rest, ' ');
  if (rest.empty()) return 1;
  std::size_t i = rest[0] == '+' || rest[0] == '-' ? 1 : 0;
  if (i == rest.size()) return 1;
  for (std::size_t j = i; j < rest.size(); ++j)
    if (rest[j] < '0' || rest[j] > '9') return 1;
  for (std::size_t j = i; j < rest.size(); ++j)
    if (rest[j] != '0') return 1;
  return 0;
}

std::string durationUntilString(const core::Time& t) {
  // A year of 1 or less is taken as no time set. Below, a time that is exactly now already counts
  // as "past".
  if (t.Year() <= 1) return "N.A.";
  core::Duration left = t.Sub(core::Time::Now());
  if (left > core::Duration::zero()) return core::FormatDuration(left);
  return "past";
}

namespace {

// The program's file: its name joined to -path, or to the working directory.
std::optional<std::string> programFile(const std::string& pgm) {
  std::string dir = getExePath();
  // getExePath reports its failure through this marker string, which must not end up in a path.
  if (dir == "@@@error@@@") return std::nullopt;
  return core::Join(dir, pgm);
}

// Gives the failure text only when the program cannot be located, started or waited for. One that
// runs and exits with an error still has its output returned, with standard error placed after
// standard output rather than mixed in by time.
std::string runFor(const std::string& pgm, const std::vector<std::string>& args, bool withErr,
                   const std::string& failure) {
  auto file = programFile(pgm);
  if (!file) return failure;
  auto res = runProgram(*file, args, withErr, false);
  if (!res) return failure;
  return res->out + res->err;
}

}  // namespace

core::Result<ProgramRun> runProgram(const std::string& file, const std::vector<std::string>& args, bool withErr,
                                    bool searchPath) {
  int outp[2] = {-1, -1}, errp[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of the program being started and out of others started
  // meanwhile. The copies that dup2 makes for descriptors 1 and 2 do not carry the flag, so the
  // child keeps those.
  if (::pipe2(outp, O_CLOEXEC) != 0) return core::OSError("pipe", "", errno);
  if (withErr && ::pipe2(errp, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may change errno.
    int e = errno;
    ::close(outp[0]);
    ::close(outp[1]);
    return core::OSError("pipe", "", e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  if (withErr) ::posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  else ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // A blocked signal mask and ignored signals would pass through exec, so the child gets an empty
  // mask and default handling. Process group 0 makes it the leader of a new group, apart from
  // signals sent to the agent's own group.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  std::string arg0 = file;
  argv.push_back(arg0.data());
  // The spawn call wants writable char pointers, hence the copies. The vector must not grow or
  // change after the pointers are taken, or argv would dangle.
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = searchPath ? ::posix_spawnp(&pid, file.c_str(), &fa, &attr, argv.data(), environ)
                      : ::posix_spawn(&pid, file.c_str(), &fa, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  ::close(outp[1]);
  // The parent's write ends have to be closed before reading starts: a pipe reports its end only
  // when no writer is left, so the loop below would otherwise wait forever.
  if (withErr) ::close(errp[1]);
  if (rc != 0) {
    ::close(outp[0]);
    if (withErr) ::close(errp[0]);
    // The spawn functions return the error number instead of setting errno, so rc is passed on.
    return core::OSError("fork/exec", file, rc);
  }

  // Both streams are read to their end before the wait.
  ProgramRun res;
  // poll ignores an entry whose descriptor is negative. That covers an unused error stream here
  // and a finished stream later.
  struct pollfd fds[2] = {{outp[0], POLLIN, 0}, {withErr ? errp[0] : -1, POLLIN, 0}};
  std::string* dest[2] = {&res.out, &res.err};
  int open = withErr ? 2 : 1;
  char buf[8192];
  // Waiting for the exit first could hang, since a child that has filled a pipe blocks until
  // someone reads it. Polling both streams avoids the same standstill between the two.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN, because a closed pipe may report only a hang-up;
      // read then returns 0 and the stream is finished.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        dest[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Closes something only when poll failed and the loop ended early.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::OSError("wait", file, errno);
  }
  // A non-zero exit or a death by signal is not an error of this function; callers find it in
  // exitStatus or signal.
  if (WIFEXITED(status)) res.exitStatus = WEXITSTATUS(status);
  else res.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return res;
}

std::string GetVersionText(const std::string& pgm, const std::string& arg) {
  std::string failure = "Command:" + pgm + " version not available.";
  if (pgm.empty() || !KivPgms.contains(pgm)) return failure;
  return runFor(pgm, {arg.empty() ? "-version" : arg}, false, failure);
}

std::string GetHelpText(const std::string& pgm, const std::string& arg) {
  std::string failure = "Command:" + pgm + " help not available.";
  if (pgm.empty() || !KivPgms.contains(pgm)) return failure;
  // An argument, when given, follows "-h". Standard error is captured too, so help printed there
  // is included.
  std::vector<std::string> args{"-h"};
  if (!arg.empty()) args.push_back(arg);
  return runFor(pgm, args, true, failure);
}

std::string GetCmdOutput(const std::string& pgm, const std::string& arg) {
  std::string failure = "Command:" + pgm + " output not available.";
  if (pgm.empty()) return failure;
  // `arg` is passed as a single argument, blanks included, and also when it is empty.
  return runFor(pgm, {arg}, true, failure);
}

// Accepts exactly two digits in either case: "2f" gives 2 * 16 + 15 = 47. A prefix such as "0x" or
// an empty text is an error.
core::Result<std::uint8_t> hexToByte(std::string_view s) {
  if (s.size() != 2) return core::Error::New("Input hex string '" + std::string(s) + "' length not 2");
  std::map<char, int> digits;
  for (int i = 0; i < 10; ++i) digits['0' + i] = i;
  for (int i = 0; i < 6; ++i) {
    digits['A' + i] = 10 + i;
    digits['a' + i] = 10 + i;
  }
  auto hi = digits.find(s[0]), lo = digits.find(s[1]);
  if (hi == digits.end() || lo == digits.end()) return core::Error::New("Hex translation value outside range 0-F");
  return static_cast<std::uint8_t>(hi->second * 16 + lo->second);
}

int pos(char c, std::string_view s) {
  auto p = s.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

// Every character of `seps` separates, and a run of them counts as one, so no empty fields arise:
// ",a,,b" split at "," gives "a" and "b". Empty separators give no fields, not the whole text.
std::vector<std::string> scanAll(std::string_view s, std::string_view seps) {
  std::vector<std::string> fields;
  if (s.empty() || seps.empty()) return fields;
  std::size_t i = 0;
  while (i < s.size()) {
    i = s.find_first_not_of(seps, i);
    if (i == std::string_view::npos) break;
    std::size_t e = s.find_first_of(seps, i);
    if (e == std::string_view::npos) e = s.size();
    fields.emplace_back(s.substr(i, e - i));
    i = e;
  }
  return fields;
}

core::Result<void> Getrusage(int who, Rusage& r) {
  struct rusage ru {};
  // -1 is mapped to the children's usage; other values go to the system call as they are. On
  // failure r is left unchanged.
  if (::getrusage(who == -1 ? RUSAGE_CHILDREN : who, &ru) != 0) return core::OSError("getrusage", "", errno);
  // Converts to nanoseconds: 1 s and 500000 µs become 1e9 + 5e8 = 1.5e9.
  auto ns = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e9 + static_cast<double>(tv.tv_usec) * 1e3; };
  r.Utimes = ns(ru.ru_utime);
  r.Stimes = ns(ru.ru_stime);
  r.Maxrss = ru.ru_maxrss;
  r.Minflt = ru.ru_minflt;
  r.Majflt = ru.ru_majflt;
  r.Inblock = ru.ru_inblock;
  r.Oublock = ru.ru_oublock;
  r.Nvcsw = ru.ru_nvcsw;
  r.Nivcsw = ru.ru_nivcsw;
  return core::Ok();
}

core::Result<void> Getrlimit(int resource, Rlimit& r) {
  struct rlimit rl {};
  if (::getrlimit(static_cast<__rlimit_resource_t>(resource), &rl) != 0) return core::OSError("getrlimit", "", errno);
  r.Cur = rl.rlim_cur;
  r.Max = rl.rlim_max;
  return core::Ok();
}

}  // namespace xm
