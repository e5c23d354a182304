/*
 * Runs an in-process HTTP or HTTPS server that hands out OAuth tokens and keeps a registry of
 * clients. A request is logged first, then offered to the fault list, then matched against the
 * built-in routes, and last against the canned responses. A Consul token buys an admin token,
 * which allows registering and deleting clients; a registered client can then fetch an ordinary
 * token with its id and secret. Handlers run on server threads while the test calls the public
 * methods, so both sides take the mutex in Impl for the shared state.
 */
#include "testing/logon_test_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "testing/http_faults.h"
#include "testing/test_support.h"

namespace ztest {
namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool runQuiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Returns 32 hex digits, two zero-padded 64-bit numbers; the buffer's 33rd byte holds the
// terminator. The generator is shared by the handler threads, hence the lock.
std::string randomToken() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

std::string base64Decode(const std::string& in) {
  std::string out(in.size(), '\0');
  // Each group of four characters yields three bytes, padding included, so the count must be
  // corrected below. For "YTo=" it returns 3, and the one '=' brings the length to 2, giving "a:".
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "";
  size_t len = static_cast<size_t>(n);
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) --len;  // padding decodes as zeros
  out.resize(len);
  return out;
}

std::string percentDecode(const std::string& s) {
  // The second argument also turns '+' into a space, as form encoding requires.
  return httplib::detail::decode_url(s, true);
}

void sendJson(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

TestCertificates::TestCertificates(const std::vector<std::string>& dns_names) {
  const std::string d = dir_.path();
  std::string names = "IP:127.0.0.1,DNS:localhost";
  for (const std::string& n : dns_names) names += ",DNS:" + n;
  dir_.WriteFile("ext.cnf", "subjectAltName=" + names + "\n");
  // The steps build on each other: a self-signed CA, a key and signing request for the server,
  // then the certificate signed by that CA. The first failing command ends the chain and leaves
  // ok_ false. The host names come in through ext.cnf at the signing step, since the request
  // itself carries none.
  ok_ = runQuiet("openssl req -x509 -nodes -newkey rsa:2048 -days 2 -subj /CN=LogonTestCA -keyout " + d +
                 "/ca.key -out " + d + "/ca.pem") &&
        runQuiet("openssl req -new -nodes -newkey rsa:2048 -subj /CN=127.0.0.1 -keyout " + d + "/server.key -out " +
                 d + "/server.csr") &&
        runQuiet("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                 "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
}

// Holds the server, its thread and the state behind the public class. The fault list and stop
// signal do their own locking, so they are used without mu.
struct LogonTestServer::Impl {
  mutable std::mutex mu;  // guards the state below
  LogonConfig cfg;
  std::map<std::string, std::string> registrations;  // client id -> body
  std::vector<std::string> issued;
  std::vector<std::string> adminTokens;
  std::map<std::pair<std::string, std::string>, CannedResponse> canned;

  internal::FaultList faults;
  RequestLog log;
  internal::StopSignal stop;

  std::unique_ptr<httplib::Server> svr;
  std::thread thread;
  int port = 0;
  bool https = false;

  explicit Impl(LogonConfig c) : cfg(std::move(c)) {}
  ~Impl() {
    // Must come before the join: a handler still sleeping in a fault's delay would otherwise hold
    // up the end of the listening thread until that delay ran out.
    stop.Stop();
    if (thread.joinable()) {
      svr->stop();
      thread.join();
    }
  }

  void Start() {
    if (cfg.tls != nullptr) {
      https = true;
      svr = std::make_unique<httplib::SSLServer>(cfg.tls->CertFile().c_str(), cfg.tls->KeyFile().c_str());
    } else {
      svr = std::make_unique<httplib::Server>();
    }
    if (!svr->is_valid()) {
      std::fprintf(stderr, "logon test server: cannot set up the server (certificates?)\n");
      std::abort();
    }
    // Each connection closes after one answer, so no idle kept-alive connection occupies a server
    // thread or delays shutdown.
    svr->set_keep_alive_max_count(1);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    svr->Get(".*", handler);
    svr->Put(".*", handler);
    svr->Post(".*", handler);
    svr->Delete(".*", handler);
    svr->Patch(".*", handler);
    // Binding happens before the thread starts, so the port the system chose is already known when
    // the constructor returns.
    port = svr->bind_to_any_port("127.0.0.1");
    if (port < 0) {
      std::fprintf(stderr, "logon test server: cannot listen on 127.0.0.1\n");
      std::abort();
    }
    thread = std::thread([this] { svr->listen_after_bind(); });
    (void)ztest::WaitFor("the accept loop", [this] { return svr->is_running(); });
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    LoggedRequest lr;
    lr.method = req.method;
    lr.target = req.target;
    lr.path = req.path;
    for (const auto& [k, v] : req.headers) {
      // The server's own annotations are not part of what the client sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      lr.headers.emplace_back(k, v);
    }
    // The full length is recorded separately because the logged body is cut to kMaxBodyBytes.
    lr.body_size = req.body.size();
    lr.remote_port = req.remote_port;
    lr.body = req.body.substr(0, RequestLog::kMaxBodyBytes);
    log.Add(std::move(lr));

    // Runs before mu is taken, so a delayed request does not block the other handlers or the
    // test's own calls. The request is already in the log, even if its connection gets dropped.
    if (internal::ServeFault(faults, stop, req, res, "text/plain")) return;
    const std::string& p = req.path;
    if (p == "/ZOLLogon/oauth/token" && req.method == "POST") return Token(req, res);
    if (p == "/ZOLLogon/oauth/clients/consul" && req.method == "POST") return ConsulToken(req, res);
    if (p == "/ZOLLogon/oauth/clients" && req.method == "POST") return Register(req, res);
    // Whatever follows the prefix is the client id: "/ZOLLogon/oauth/clients/abc" deletes "abc".
    if (startsWith(p, "/ZOLLogon/oauth/clients/") && req.method == "DELETE") {
      return Delete(req, res, p.substr(std::string_view("/ZOLLogon/oauth/clients/").size()));
    }
    std::lock_guard lock(mu);
    // Reached only when no built-in route took the request, so a canned response cannot replace
    // one of those. Method and path must match exactly.
    auto it = canned.find({req.method, p});
    if (it == canned.end()) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain");
      return;
    }
    res.status = it->second.status;
    for (const auto& [k, v] : it->second.headers) res.set_header(k, v);
    if (!it->second.body.empty()) res.set_content(it->second.body, it->second.content_type);
  }

  // Creates and records a token; the caller must hold mu. A lifetime of 0 or less leaves
  // expires_in out of the answer. The lifetime is only reported: nothing here makes a token
  // expire.
  nlohmann::json Issue(bool admin) {
    std::string t = randomToken();
    issued.push_back(t);
    if (admin) adminTokens.push_back(t);
    nlohmann::json j = {{"access_token", t}, {"token_type", "bearer"}};
    if (cfg.token_lifetime_seconds > 0) j["expires_in"] = cfg.token_lifetime_seconds;
    j["scope"] = admin ? "clients.write" : "read";
    return j;
  }

  void Token(const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("grant_type") != "client_credentials") {
      return sendJson(res, 400, {{"error", "unsupported_grant_type"}});
    }
    std::string id = req.get_param_value("client_id"), secret = req.get_param_value("client_secret");
    std::string auth = req.get_header_value("Authorization");
    // Basic credentials take precedence over the request parameters. The pair is split at the
    // first colon before percent-decoding, so an encoded colon stays part of the id: "a%3Ab:s"
    // gives id "a:b" and secret "s".
    if (startsWith(auth, "Basic ")) {
      std::string pair = base64Decode(auth.substr(6));
      size_t colon = pair.find(':');
      if (colon != std::string::npos) {
        id = percentDecode(pair.substr(0, colon));
        secret = percentDecode(pair.substr(colon + 1));
      }
    }
    std::lock_guard lock(mu);
    auto it = cfg.clients.find(id);
    // An empty secret is refused even when the client is stored with an empty one.
    if (it == cfg.clients.end() || it->second != secret || secret.empty()) {
      return sendJson(res, 401, {{"error", "invalid_client"}, {"error_description", "Bad client credentials"}});
    }
    sendJson(res, 200, Issue(false));
  }

  void ConsulToken(const httplib::Request& req, httplib::Response& res) {
    std::string given = req.get_header_value("X-Consul-Token");
    std::lock_guard lock(mu);
    // With no Consul token configured, any non-empty one is accepted; otherwise it must be equal.
    bool ok = cfg.consul_token.empty() ? !given.empty() : given == cfg.consul_token;
    if (!ok || req.get_param_value("serviceId").empty()) {
      return sendJson(res, 403, {{"error", "access_denied"}, {"error_description", "Access is denied"}});
    }
    sendJson(res, 200, Issue(true));
  }

  // Accepts only tokens issued by ConsulToken; one from Token is refused although it is listed in
  // issued. The caller must hold mu.
  bool Authorized(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    if (!startsWith(auth, "Bearer ")) return false;
    std::string t = auth.substr(7);
    return std::find(adminTokens.begin(), adminTokens.end(), t) != adminTokens.end();
  }

  void Register(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (!Authorized(req)) return sendJson(res, 401, {{"error", "unauthorized"}});
    // With exceptions turned off, malformed JSON comes back as a discarded value and ends in the
    // 400 below.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("client_id") || !body["client_id"].is_string() ||
        !body.contains("client_secret") || !body["client_secret"].is_string()) {
      res.status = 400;
      res.set_content("invalid client registration", "text/plain");
      return;
    }
    std::string id = body["client_id"];
    // A second registration is rejected and leaves the stored secret unchanged.
    if (cfg.clients.count(id)) {
      res.status = 409;
      res.set_content("Client already exists: " + id, "text/plain");
      return;
    }
    cfg.clients[id] = body["client_secret"].get<std::string>();
    // Kept exactly as sent, so a test can check fields the server itself does not read.
    registrations[id] = req.body;
    res.status = 201;
  }

  void Delete(const httplib::Request& req, httplib::Response& res, const std::string& id) {
    std::lock_guard lock(mu);
    if (!Authorized(req)) return sendJson(res, 401, {{"error", "unauthorized"}});
    // Also removes clients that came from the config or AddClient; for those the registrations
    // entry is simply absent. Tokens already issued stay in the lists.
    if (cfg.clients.erase(id) == 0) {
      res.status = 404;
      res.set_content("client not found: " + id, "text/plain");
      return;
    }
    registrations.erase(id);
    res.status = 200;
  }
};

LogonTestServer::LogonTestServer() : LogonTestServer(LogonConfig{}) {}

LogonTestServer::LogonTestServer(LogonConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {
  impl_->Start();
}

LogonTestServer::~LogonTestServer() = default;

int LogonTestServer::port() const { return impl_->port; }

std::string LogonTestServer::url() const {
  return std::string(impl_->https ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

// Overwrites the secret of an existing client, unlike a registration over HTTP, and needs no
// token.
void LogonTestServer::AddClient(const std::string& id, const std::string& secret) {
  std::lock_guard lock(impl_->mu);
  impl_->cfg.clients[id] = secret;
}

std::optional<std::string> LogonTestServer::ClientSecret(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->cfg.clients.find(id);
  if (it == impl_->cfg.clients.end()) return std::nullopt;
  return it->second;
}

// Empty for clients that were not registered over HTTP, even if they exist.
std::optional<std::string> LogonTestServer::RegistrationBody(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->registrations.find(id);
  if (it == impl_->registrations.end()) return std::nullopt;
  return it->second;
}

// Applies to tokens issued from now on.
void LogonTestServer::SetTokenLifetime(int seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->cfg.token_lifetime_seconds = seconds;
}

void LogonTestServer::SetConsulToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->cfg.consul_token = std::move(token);
}

std::vector<std::string> LogonTestServer::IssuedTokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->issued;
}

// A later call for the same method and path replaces the earlier response.
void LogonTestServer::SetResponse(const std::string& method, const std::string& path, CannedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->canned[{method, path}] = std::move(response);
}

void LogonTestServer::AddFault(Fault fault) {
  impl_->faults.Add(std::move(fault));
}

void LogonTestServer::ClearFaults() {
  impl_->faults.Clear();
}

// The reference points into impl_, so it must not outlive the server. Handlers add to the log
// without holding mu.
RequestLog& LogonTestServer::log() { return impl_->log; }
const RequestLog& LogonTestServer::log() const { return impl_->log; }

}  // namespace ztest
