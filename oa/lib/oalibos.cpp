/*
 * Script procs that reach the operating system: they read their arguments from the LState, make a
 * system or library call, push results and return how many they pushed. Failures a script can
 * handle come back through pushFailure as nil and a text, while tmpname raises an error when it
 * finds no name. The environment and the working directory belong to the whole process, so a
 * change made by one proc shows in later calls and in children started by execute. The table
 * kOsProcs ties script names to these functions and to those defined elsewhere, and osLibProcs
 * hands it out.
 */
#include "oa/lib/oalibos.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ar/ar.h"
#include "common/core/env.h"
#include "common/core/error.h"
#include "common/core/path.h"
#include "common/core/process.h"
#include "oa/lib/oacfg.h"
#include "oa/lib/oalibbase.h"

namespace oa {

namespace {

// ---- result conventions ----

int pushTrue(LState& L) {
  Push(L, LTrue);
  return 1;
}

// nil and the error text.
int pushFailure(LState& L, const core::Error& err) {
  Push(L, LNil);
  Push(L, NewString(L, err.text()));
  return 2;
}

// A text handed to the C library as a name: a zero byte in it would cut it
// short and name something else.
bool hasZero(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Fills the buffer from the kernel's random source.
core::Result<void> randomBytes(unsigned char* buf, std::size_t n) {
  // getrandom may deliver fewer bytes than asked, so the loop goes on behind the bytes it already
  // has until n are filled.
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::OSError("getrandom", "", errno);
    }
    got += static_cast<std::size_t>(r);
  }
  return core::Ok();
}

// ---- the script's arguments ----

int osArgStr(LState& L) {
  const std::vector<std::string> words = CurrentSettings().scrArgs;
  return PushText(L, shellQuoteWords(words));
}

int osArgList(LState& L) {
  const std::string_view text = CheckString(L, 1);
  ar::TArgs args;
  // Text that ParseArg rejects gives a single nil without an error text, unlike pushFailure.
  if (!args.ParseArg(text)) {
    Push(L, LNil);
    return 1;
  }
  const std::vector<std::string>& words = args.GetList();
  LOAList* list = CreateOAList(L, static_cast<int>(words.size()), 0);
  Push(L, LValue(list));
  // The list counts from 1, so words[0] lands at index 1; an empty text gives an empty list, not
  // nil.
  for (std::size_t i = 0; i < words.size(); ++i) RawSetInt(list, static_cast<std::int64_t>(i + 1), NewString(L, words[i]));
  return 1;
}

int osArgOpts(LState& L) {
  const std::string_view text = CheckString(L, 1);
  ar::TArgs args;
  if (!args.ParseArg(text)) {
    Push(L, LNil);
    return 1;
  }
  LOAList* list = CreateOAList(L, 0, static_cast<int>(args.GetMap().size()));
  Push(L, LValue(list));
  // The values are strs too: a switched-on flag reads as "true", a text and not a boolean.
  for (const auto& [name, value] : args.GetMap()) list->RawSetString(name, NewString(L, value));
  return 1;
}

// ---- the process and its environment ----

int osChdir(LState& L) {
  // The copy guarantees the closing zero byte that the C call needs and a string view does not
  // promise.
  const std::string path(CheckString(L, 1));
  if (hasZero(path)) return pushFailure(L, core::OSError("chdir", path, EINVAL));
  if (::chdir(path.c_str()) != 0) return pushFailure(L, core::OSError("chdir", path, errno));
  return pushTrue(L);
}

// Pushes nothing, so a script that assigns the result gets nil.
int osClearenv(LState&) {
  ::clearenv();
  return 0;
}

// Waits for the command and folds its outcome into 0 or 1: exit status 3, death by a signal and a
// shell that could not be started all give 1.
int osExecute(LState& L) {
  const std::string command(CheckString(L, 1));
  core::ProcessOptions o;
  o.program = "/bin/sh";
  // The first word is what the shell sees as its own name. The command stays one argument, so the
  // shell itself parses its quotes, pipes and variables.
  o.args = {"/bin/sh", "-c", command};
  o.newProcessGroup = false;  // the child is the script's, as a shell's would be
  // What the script wrote so far comes before what the command writes.
  std::fflush(nullptr);
  auto child = core::Child::Start(o);
  if (!child) return PushNumber(L, 1);
  auto status = child->Wait();
  return PushNumber(L, status && status->success() ? 0 : 1);
}

// Existence here means that the path can be opened for reading. A directory passes; a file the
// user may not read gives false.
int osExist(LState& L) {
  const std::string path(CheckString(L, 1));
  if (hasZero(path)) {
    Push(L, LFalse);
    return 1;
  }
  // Without O_NONBLOCK a FIFO with no writer would hold the script here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  Push(L, LValue::Bool(fd >= 0));
  return 1;
}

int osExit(LState& L) { return baseTerm(L); }

int osGetEnv(LState& L) {
  const std::string name(CheckString(L, 1));
  // No variable's name holds "=" or a zero byte; the C library would match
  // such a name against a part of another variable's value.
  const bool nameless = hasZero(name) || name.find('=') != std::string::npos;
  const char* value = nameless ? nullptr : std::getenv(name.c_str());
  // A variable that is set but empty gives nil just like one that is not set.
  if (value == nullptr || *value == '\0') {
    Push(L, LNil);
    return 1;
  }
  return PushText(L, value);
}

int osSetEnv(LState& L) {
  const std::string name(CheckString(L, 1));
  const std::string value(CheckString(L, 2));
  // The zero-byte test has to come before the C call, which would take "A\0B" as the name "A" and
  // set that variable.
  if (name.empty() || name.find('=') != std::string::npos || hasZero(name) || hasZero(value)) {
    return pushFailure(L, core::OSError("setenv", "", EINVAL));
  }
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return pushFailure(L, core::OSError("setenv", "", errno));
  return pushTrue(L);
}

int osUnsetenv(LState& L) {
  const std::string name(CheckString(L, 1));
  if (name.empty() || name.find('=') != std::string::npos || hasZero(name)) {
    return pushFailure(L, core::OSError("unsetenv", "", EINVAL));
  }
  // Removing a name that is not set counts as success, so the script gets true.
  if (::unsetenv(name.c_str()) != 0) return pushFailure(L, core::OSError("unsetenv", "", errno));
  return pushTrue(L);
}

int osGeteuid(LState& L) { return PushNumber(L, static_cast<double>(::geteuid())); }
int osGetpid(LState& L) { return PushNumber(L, static_cast<double>(::getpid())); }
int osGetppid(LState& L) { return PushNumber(L, static_cast<double>(::getppid())); }
int osGetuid(LState& L) { return PushNumber(L, static_cast<double>(::getuid())); }

// The user database's record of the real user id.
core::Result<passwd> currentUser(std::vector<char>& buf) {
  const uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; 1024 is then just a start, since the loop
  // below enlarges the buffer.
  buf.resize(size > 0 ? static_cast<std::size_t>(size) : 1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // ERANGE means the record did not fit. Doubling from 1024 reaches 1 MiB after ten rounds; if
    // that is still too small, ERANGE is reported as an error.
    if (err == ERANGE && buf.size() < (std::size_t(1) << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) return core::OSError("user: lookup userid " + std::to_string(uid), "", err);
    // No record is not a system error: the call returned 0, so there is no error number to report.
    if (found == nullptr) return core::Error::New("user: unknown userid " + std::to_string(uid));
    // The copied struct still points into buf for its texts, so the caller must keep buf alive and
    // unchanged while it uses the record.
    return pw;
  }
}

int osGetuser(LState& L) {
  std::vector<char> buf;
  auto pw = currentUser(buf);
  if (!pw) return pushFailure(L, pw.error());
  return PushText(L, pw->pw_name != nullptr ? pw->pw_name : "");
}

int osGethome(LState& L) {
  std::vector<char> buf;
  auto pw = currentUser(buf);
  if (!pw) return pushFailure(L, pw.error());
  const std::string_view gecos = pw->pw_gecos != nullptr ? pw->pw_gecos : "";
  // Cuts the gecos field at its first comma: "Full Name,Room 5" gives "Full Name". Without a comma
  // find returns npos and the whole field is taken.
  return PushText(L, gecos.substr(0, gecos.find(',')));
}

int osGetwd(LState& L) {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return PushText(L, buf.data());
    // A path longer than the buffer gives ERANGE and another try with twice the room, up to 1 MiB;
    // other errors end the loop at once.
    if (errno != ERANGE || buf.size() >= (std::size_t(1) << 20)) return pushFailure(L, core::OSError("getwd", "", errno));
    buf.resize(buf.size() * 2);
  }
}

int osHostname(LState& L) {
  utsname u{};
  if (::uname(&u) != 0) return pushFailure(L, core::OSError("hostname", "", errno));
  return PushText(L, u.nodename);
}

// ---- files by name ----

int osRemove(LState& L) {
  const std::string path(CheckString(L, 1));
  if (hasZero(path)) return pushFailure(L, core::OSError("remove", path, EINVAL));
  if (::unlink(path.c_str()) == 0) return pushTrue(L);
  // Saved at once, because rmdir overwrites errno. For a directory that still has entries the two
  // reasons differ: unlink refuses it for being a directory, rmdir for not being empty, and the
  // second is reported.
  const int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return pushTrue(L);
  const int rmdirErr = errno;
  // The reason that fits what the path is: a directory's from rmdir.
  return pushFailure(L, core::OSError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr));
}

int osRename(LState& L) {
  const std::string from(CheckString(L, 1));
  const std::string to(CheckString(L, 2));
  const std::string paths = from + " " + to;
  if (hasZero(from) || hasZero(to)) return pushFailure(L, core::OSError("rename", paths, EINVAL));
  // An existing target is replaced, as rename does on POSIX systems.
  if (::rename(from.c_str(), to.c_str()) != 0) return pushFailure(L, core::OSError("rename", paths, errno));
  return pushTrue(L);
}

int osTmpname(LState& L) {
  const std::string dir = core::GetenvNonEmpty("TMPDIR").value_or("/tmp");
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::uint64_t draw = 0;
    if (!randomBytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw)) break;
    char digits[16];
    // Padded to nine digits, so a draw of 42 gives "000000042"; with the closing zero that is 10
    // of the 16 bytes.
    std::snprintf(digits, sizeof digits, "%09u", static_cast<unsigned>(draw % 1000000000));
    const std::string path = core::Join(dir, digits);
    // O_EXCL makes the call fail with EEXIST when the name is taken. Creating the file also shows
    // that the directory exists and can be written; it is removed again, so the script gets a name
    // with no file behind it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return PushText(L, path);
    }
    // Only a name in use is worth another draw.
    if (errno != EEXIST) break;
  }
  L.RaiseError("unable to generate a unique filename");
}

// ---- miscellany ----

int osSetLocale(LState& L) {
  Push(L, LFalse);
  return 1;
}

int osSleep(LState& L) {
  const double seconds = CheckNumber(L, 1);
  const double ns = std::trunc(seconds * 1e9);
  // Written as a negation so that NaN, for which every comparison is false, returns at once like
  // zero and negative values.
  if (!(ns > 0)) return 0;
  // About 292 years: beyond it the count would not fit.
  const std::int64_t n = ns >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(ns);
  std::this_thread::sleep_for(std::chrono::nanoseconds(n));
  return 0;
}

// A version-4 UUID: 16 random bytes with the version and variant bits set.
core::Result<std::string> newUuidBytes() {
  unsigned char b[16];
  if (auto r = randomBytes(b, sizeof b); !r) return r.error();
  // The high half of byte 6 becomes 4, so 0xAB turns into 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become binary 10, so 0xFF turns into 0xBF and the first hex digit
  // is 8, 9, A or B.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // The length is given explicitly because a random byte may be zero.
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

int osUuidGen(LState& L) {
  auto bytes = newUuidBytes();
  if (!bytes) return pushFailure(L, bytes.error());
  return PushText(L, *bytes);
}

int osUuidGenFmt(LState& L) {
  auto bytes = newUuidBytes();
  if (!bytes) return pushFailure(L, bytes.error());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    // Dashes before these bytes split the 32 digits into groups of 8, 4, 4, 4 and 12, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    // char may be signed; without the cast a byte of 0x80 or more would give a negative index into
    // kHex.
    const auto b = static_cast<unsigned char>((*bytes)[i]);
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  return PushText(L, text);
}

// Explicit ranges keep the answer independent of the locale. The bytes of a non-ASCII letter fall
// outside them, so such a word gets quoted.
bool isPlainShellByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

constexpr LibProc kOsProcs[] = {
    {"argstr", osArgStr},
    {"arglist", osArgList},
    {"argopts", osArgOpts},
    {"chdir", osChdir},
    {"clearenv", osClearenv},
    {"execute", osExecute},
    {"exist", osExist},
    {"exit", osExit},
    {"getenv", osGetEnv},
    {"geteuid", osGeteuid},
    {"getpid", osGetpid},
    {"getppid", osGetppid},
    {"gethome", osGethome},
    {"getuid", osGetuid},
    {"getuser", osGetuser},
    {"getwd", osGetwd},
    {"hostname", osHostname},
    {"remove", osRemove},
    {"rename", osRename},
    {"setenv", osSetEnv},
    {"setlocale", osSetLocale},
    {"sleep", osSleep},
    {"tmpname", osTmpname},
    {"unsetenv", osUnsetenv},
    {"uuidgen", osUuidGen},
    {"uuidgenfmt", osUuidGenFmt},
    // Time and dates.
    {"clock", osClock},
    {"date", osDate},
    {"difftime", osDiffTime},
    {"time", osTime},
    // File and file-system status.
    {"stat", osStat},
    {"statfs", osStatfs},
};

}  // namespace

LibProcs osLibProcs() { return kOsProcs; }

std::string shellQuoteWords(std::span<const std::string> words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (i > 0) text.push_back(' ');
    // An empty word must not count as plain: it would add nothing to the text and the shell would
    // see one word fewer.
    bool plain = !w.empty();
    for (char c : w) plain = plain && isPlainShellByte(c);
    if (plain) {
      text += w;
      continue;
    }
    text.push_back('\'');
    for (char c : w) {
      if (c == '\'') {
        // Nothing can be escaped inside single quotes, so this closes the quotes, adds an escaped
        // quote and opens them again: it's becomes 'it'\''s'.
        text += "'\\''";
      } else {
        text.push_back(c);
      }
    }
    text.push_back('\'');
  }
  return text;
}

}  // namespace oa
