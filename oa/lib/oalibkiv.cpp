#include "oa/lib/oalibkiv.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config/config.h"
#include "common/consul/consul.h"
#include "common/core/error.h"
#include "common/core/text.h"
#include "common/http/smtp.h"
#include "common/service/deployment.h"
#include "oa/comp/oalog.h"

namespace oa {

namespace {

// ---- mail settings ----

struct PlainAuth {
  std::string user;
  std::string secret;
  std::string host;  // the one server the credentials may go to
};

// Set by setmailhost, read by sendmail; states of one process may run on
// several host threads, hence the lock.
struct MailSettings {
  std::mutex mu;
  std::string hostname;
  std::optional<PlainAuth> auth;
  std::string connectTo;                 // tests only
  const tls::Settings* tls = nullptr;  // tests only
};

MailSettings& mailSettings() {
  static MailSettings s;
  return s;
}

constexpr std::string_view kBreaks("\r\n\0", 3);

// A host name or address that can only name a host in the server's URL.
bool validMailHost(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':';
  });
}

std::string joinWords(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

core::Result<void> sendMail(const std::string& from, const std::vector<std::string>& to, const std::string& message) {
  // A line break in an address would end the command it is part of and
  // start another.
  for (const std::string* address : [&] {
         std::vector<const std::string*> all{&from};
         for (const std::string& t : to) all.push_back(&t);
         return all;
       }()) {
    if (address->find_first_of(kBreaks) != std::string::npos) {
      return core::Error::New("invalid mail address " + core::Quote(*address) + ": it holds a line break or NUL");
    }
  }
  http::Mail m;
  {
    MailSettings& s = mailSettings();
    std::lock_guard lock(s.mu);
    m.Host = s.hostname;
    m.ConnectTo = s.connectTo;
    m.SharedTLS = s.tls;
    if (s.auth && !s.auth->user.empty() && s.auth->host == s.hostname) {
      m.User = s.auth->user;
      m.Password = s.auth->secret;
      m.RequireTLS = !http::IsLoopbackHost(s.hostname);
    }
  }
  if (!validMailHost(m.Host)) return core::Error::New("invalid mail host " + core::Quote(m.Host));
  m.From = from;
  m.To = to;
  m.Message = message;
  return http::SendMail(m);
}

int kivDeploymentInfo(LState& L) {
  const core::Result<service::ZOLDeploymentInfo> info = service::DeploymentInfo();
  if (!info) {
    Push(L, NewString(L, info.error().text()));
    return 1;
  }
  const service::ZOLDeploymentInfo& d = *info;
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"rootdir", &d.RootDir},     {"deployid", &d.DeployID}, {"deploymentdir", &d.DeploymentDir},
      {"homedir", &d.HomeDir},     {"bindir", &d.BinDir},     {"libdir", &d.LibDir},
      {"configdir", &d.ConfigDir}, {"logdir", &d.LogDir},
  };
  Lgd("zolDeploymentInfo", {"rootdir", d.RootDir, "deployid", d.DeployID, "deploymentdir", d.DeploymentDir, "homedir",
                            d.HomeDir, "bindir", d.BinDir, "libdir", d.LibDir, "configdir", d.ConfigDir, "logdir",
                            d.LogDir});
  LOAList* list = CreateOAList(L, 0, 8);
  Push(L, LValue(list));
  for (const auto& [key, value] : fields) list->RawSetString(key, NewString(L, *value));
  return 1;
}

int kivSetMailHost(LState& L) {
  std::string user(CheckString(L, 1));
  std::string secret(CheckString(L, 2));
  std::string host(CheckString(L, 3));
  Lgd("kivSetMailHost", {"user", user, "host", host});
  MailSettings& s = mailSettings();
  std::lock_guard lock(s.mu);
  s.hostname = host;
  s.auth = PlainAuth{std::move(user), std::move(secret), std::move(host)};
  return 0;
}

int kivSendMail(LState& L) {
  const std::string from(CheckString(L, 1));
  std::string toText(CheckString(L, 2));
  const std::string message(CheckString(L, 3));
  std::erase(toText, ' ');
  std::vector<std::string> to;
  for (std::size_t start = 0;;) {
    const std::size_t comma = toText.find(',', start);
    to.push_back(toText.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  Lgd("kivSendMail", {"from", from, "to", "[" + joinWords(to, " ") + "]", "msg", message});
  const core::Result<void> sent = sendMail(from, to, message);
  if (!sent) {
    Lge("sendMailError", {"error", sent.error().text()});
    Push(L, LValue::Bool(false));
    Push(L, NewString(L, sent.error().text()));
    return 2;
  }
  Push(L, LValue::Bool(true));
  return 1;
}

// ---- Consul ----

int consulAvailable(LState& L) {
  const core::Result<bool> up = consul::Available();
  Push(L, LValue::Bool(up && *up));
  return 1;
}

int consulCheckError(LState& L) {
  const core::Result<bool> up = consul::Available();
  return up ? 0 : PushText(L, up.error().text());
}

int consulCheckKey(LState& L) {
  const core::Result<std::string> v = consul::KVGet(CheckString(L, 1));
  if (v) {
    Push(L, LValue::Bool(true));
    return 1;
  }
  if (v.error().Is(consul::ErrKeyNotExist())) {
    Push(L, LValue::Bool(false));
    return 1;
  }
  return PushText(L, v.error().text());
}

int consulGetKey(LState& L) {
  const core::Result<std::string> v = consul::KVGet(CheckString(L, 1));
  if (!v) {
    Push(L, LValue());
    return 1;
  }
  return PushText(L, *v);
}

int consulGetKeys(LState& L) {
  const core::Result<config::ConfigPtr> source = config::NewConsulConfig(CheckString(L, 1));
  if (!source) {
    Push(L, LValue());
    return 1;
  }
  const std::map<std::string, std::string> values = (*source)->Map();
  LOAList* list = CreateOAList(L, 0, static_cast<int>(std::min<std::size_t>(values.size(), 1 << 16)));
  Push(L, LValue(list));
  for (const auto& [key, value] : values) list->RawSetString(key, NewString(L, value));
  return 1;
}

int consulPutKey(LState& L) {
  const core::Result<void> put = consul::KVPut(CheckString(L, 1), CheckString(L, 2));
  return put ? 0 : PushText(L, put.error().text());
}

int consulSetKeys(LState& L) {
  const std::string prefix(CheckString(L, 1));
  LOAList* list = CheckOAList(L, 2);
  std::map<std::string, std::string> values;
  ForEach(list, [&values](const LValue& key, const LValue& value) { values[key.String()] = value.String(); });
  const core::Result<void> loaded = consul::KVLoad(values, prefix);
  return loaded ? 0 : PushText(L, loaded.error().text());
}

int consulDeleteKeys(LState& L) {
  const core::Result<void> deleted = consul::KVDelete(CheckString(L, 1));
  return deleted ? 0 : PushText(L, deleted.error().text());
}

constexpr LibProc kRows[] = {
    {"deploymentinfo", kivDeploymentInfo},
    {"setmailhost", kivSetMailHost},
    {"sendmail", kivSendMail},
    {"consulavailable", consulAvailable},
    {"consulcheckerror", consulCheckError},
    {"consulcheckkey", consulCheckKey},
    {"consuldeletekeys", consulDeleteKeys},
    {"consulgetkey", consulGetKey},
    {"consulgetkeys", consulGetKeys},
    {"consulputkey", consulPutKey},
    {"consulsetkeys", consulSetKeys},
};

}  // namespace

LibProcs kivLibProcs() { return kRows; }

void SetMailRouteForTesting(std::string connectTo, const tls::Settings* settings) {
  MailSettings& s = mailSettings();
  std::lock_guard lock(s.mu);
  s.hostname.clear();
  s.auth.reset();
  s.connectTo = std::move(connectTo);
  s.tls = settings;
}

}  // namespace oa
