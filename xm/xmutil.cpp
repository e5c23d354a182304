/*
 * Supplies pauses and wake-ups, text checks and parsing, directory and login lookup, and file
 * reading and writing. The read and write loops retry interrupted calls and continue after partial
 * transfers. Failures come back as values, in a form that differs by function: a result, an errno
 * number, a std::errc or a fallback text.
 */
#include "xm/xmutil.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <vector>

#include "xm/xmoptions.h"

namespace xm {

void ctlSleep(core::Duration d, const core::WakeChan& wake) {
  if (u.Xnowait) return;
  wake.Sleep(d);
}

void ctlWake(const core::WakeChan& wake) {
  // A channel that is not valid makes this a no-op, so callers need no check of their own.
  if (wake.valid()) wake.Wake();
}

namespace {

bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// Each "name=" sets the current name, and the next value is stored under it: "a=1; b=2" gives a→1
// and b→2. A repeated name keeps its last value, and "a=" alone adds no entry. The result is
// nullopt for text that is empty or holds only semicolons.
std::optional<std::map<std::string, std::string>> parseEnvStr(std::string_view text) {
  std::map<std::string, std::string> table;
  std::string name;
  bool matched = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ';') {
      ++i;
      continue;
    }
    // A name followed by optional white space and "=". Blanks before the
    // name are skipped, so "a=1; b=2" keeps b as a name.
    std::size_t j = i;
    while (j < text.size() && isAsciiSpace(text[j])) ++j;
    std::size_t k = j;
    while (k < text.size() && isWord(text[k])) ++k;
    if (k > j) {
      std::size_t m = k;
      while (m < text.size() && isAsciiSpace(text[m])) ++m;
      if (m < text.size() && text[m] == '=') {
        name = std::string(text.substr(j, k - j));
        matched = true;
        i = m + 1;
        continue;
      }
    }
    // Otherwise a value: everything up to the next ";".
    std::size_t end = text.find(';', i);
    if (end == std::string_view::npos) end = text.size();
    // text[i] is not ";" here, so end lies beyond i and the loop always advances.
    table[name] = std::string(trimAsciiSpace(text.substr(i, end - i)));
    matched = true;
    i = end;
  }
  if (!matched) return std::nullopt;
  return table;
}

bool IsZolName(std::string_view name) {
  // Names have 2 to 33 characters and do not start with a digit: "a1" passes, "a" and "1a" fail.
  if (name.size() < 2 || name.size() > 33) return false;
  char c = name[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  for (char ch : name.substr(1))
    if (!isWord(ch)) return false;
  return true;
}

std::string getExePath() {
  if (!u.path.empty()) return u.path;
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // ERANGE means the buffer is too short, so it is doubled up to a bound. Failure is returned as
    // this marker text, which callers must tell from a path.
    if (errno != ERANGE || buf.size() > (1u << 20)) return "@@@error@@@";
    buf.resize(buf.size() * 2);
  }
}

std::string currentLoginName() {
  uid_t uid = ::geteuid();
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr && res->pw_name != nullptr)
    return res->pw_name;
  // Without a usable account entry the effective user id itself serves as the name, for example
  // "1001".
  return std::to_string(uid);
}

// Reads at most maxBytes; a longer file is cut there without an error.
core::Result<std::string> readWholeFile(const std::string& path, int openFlags, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | openFlags);
  if (fd < 0) return core::OSError("open", path, errno);
  std::string text;
  char buf[65536];
  while (text.size() < maxBytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may change it.
      int e = errno;
      ::close(fd);
      return core::OSError("read", path, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

int writeFull(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is reported as EIO, since repeating it could loop forever.
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::errc parseDecimal(std::string_view text, std::int64_t& out) {
  std::string_view d = text;
  // from_chars accepts no leading "+", so one is removed: "+5" gives 5.
  if (!d.empty() && d.front() == '+') d.remove_prefix(1);
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
  if (ec != std::errc()) return ec;
  // Rejects trailing characters, as in "5x", and the pair "+-". In these cases out has already
  // been written, so callers must look at the code first. Empty text fails above, so front() is
  // not reached for it.
  if (p != d.data() + d.size() || (text.front() == '+' && d.front() == '-')) return std::errc::invalid_argument;
  return std::errc();
}

}  // namespace xm
