/*
 * Gives the sub-commands their common plumbing: the output stream, usage pages, option parsing,
 * the Consul guard and errors that carry an exit status. ExitWith hands out one of three fixed
 * error objects, and ExitCodeOf later recognises it by identity with Is, so a status travels
 * through the ordinary Result path up to Main. The guard prints its own explanation before
 * returning such an error, which is why the caller has nothing more to print.
 */
#include "opscli/cmd.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "common/consul/consul.h"
#include "common/service/deployment.h"
#include "common/service/identity.h"

namespace opscli {

std::ostream* Out = &std::cout;

logging::Logger& logger() { return logging::Default(); }

namespace {

// One sentinel per exit status a command may ask for.
const core::Error kExit[3] = {core::Error::New("exit status 0"), core::Error::New("exit status 1"),
                              core::Error::New("exit status 2")};

core::Result<CurrentUser> systemUser() {
  const uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no fixed limit, so 16384 bytes serve as the starting size;
  // the loop below doubles the buffer while the entry does not fit.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return core::Error::New("user: lookup userid " + std::to_string(uid) + ": " + core::ErrnoText(rc));
  if (found == nullptr) return core::Error::New("user: unknown userid " + std::to_string(uid));
  // pw.pw_name points into buf, so the name must be copied into the result before buf is
  // destroyed.
  return CurrentUser{pw.pw_name, std::to_string(uid)};
}

}  // namespace

// A code outside 0 to 2 becomes 2, which keeps the index inside kExit.
core::Error ExitWith(int code) { return kExit[code >= 0 && code <= 2 ? code : 2]; }

int ExitCodeOf(const core::Error& err) {
  for (int c = 0; c < 3; ++c) {
    if (err.Is(kExit[c])) return c;
  }
  return -1;
}

translate::Value ArgList(const std::vector<std::string>& args) {
  translate::Value::List list;
  for (const auto& a : args) list.emplace_back(a);
  return translate::Value(std::move(list));
}

void cmdUsage(std::string_view name) {
  const std::string n(name);
  const std::string& base = service::BaseExecutable();
  Println("nameTitle");
  Printf("  %s\n", translate::T2(n + ".name", base));
  Printf("\n");
  Println("usageTitle");
  Printf("  %s\n", translate::T2(n + ".usage", base, n));
  Printf("\n");
  Println("commandTitle");
  Println(n + ".commandList");
  Printf("\n");
  Println("cmdOptionsTitle");
  Println(n + ".options");
  Printf("\n");
}

core::Result<void> parseCommandFlags(core::FlagSet& flags, std::string_view name,
                                     const std::vector<std::string>& args) {
  const std::string n(name);
  // The lambda owns a copy of the name because the string_view need not outlive this call.
  flags.SetUsage([n] { cmdUsage(n); });
  // A help request ends here with 2 as well, unlike the global options, where it gives 0.
  if (auto r = flags.Parse(args); !r) return ExitWith(2);
  return core::Ok();
}

core::Result<void> checkConsul() { return checkConsulAs(&systemUser); }

core::Result<void> checkConsulAs(CurrentUserFunc currentUser) {
  auto available = consul::Available();
  if (available && *available) return core::Ok();
  const std::string why = available ? std::string("Consul is not available") : available.error().text();
  // An authorisation failure wins over a refused connection when a text
  // names both.
  if (why.find("403") != std::string::npos) {
    Println("consulAuthFailed", consul::Host());
    Println("consulTokenHelp");
    return ExitWith(1);
  }
  if (why.find("connection refused") != std::string::npos) {
    Println("consulNotReachable", consul::Host(), consul::Port());
    return ExitWith(1);
  }
  Println("consulNotAccessible", why);
  // Another login than the install user gets advice on switching user and returns early. Uid 0 is
  // exempt whatever its login, and a failed lookup falls through to the general token hint.
  if (auto deployment = service::DeploymentInfo()) {
    auto user = currentUser();
    if (!user) {
      logger().Debug("currentUserUnknown", user.error().text());
    } else if (user->login != deployment->InstallUser && user->uid != "0") {
      Println("consulNotInstallUser", user->login);
      Println("consulTokenHelpUser", deployment->InstallUser);
      return ExitWith(1);
    }
  }
  if (consul::ClientToken().empty()) Println("consulTokenHelp");
  return ExitWith(1);
}

}  // namespace opscli
