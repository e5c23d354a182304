// An in-process logon-service test server: the OAuth token end point, client
// registration and deletion, and the end point that trades a Consul token
// for a registration token; over http or https, with a request log, fault
// injection and canned answers for any other path.
//
//   ztest::LogonTestServer logon;                     // http on 127.0.0.1:<ephemeral>
//   logon.AddClient("zol.ops", "s3cret");
//   env.Set("KIV_OAUTH_URI", logon.url());
//   ... run the code under test ...
//   EXPECT_EQ(logon.log().Count("POST", "/ZOLLogon/oauth/token"), 1u);
//
// End points:
//   POST   /ZOLLogon/oauth/token         grant_type=client_credentials, client
//          credentials as HTTP Basic or as client_id/client_secret form
//          fields: 200 {"access_token","token_type":"bearer","expires_in"};
//          401 {"error":"invalid_client"}; 400 {"error":"unsupported_grant_type"}
//   POST   /ZOLLogon/oauth/clients/consul?callback=false&serviceId=ID with
//          X-Consul-Token: 200 {"access_token",...}; 403 without the right token
//   POST   /ZOLLogon/oauth/clients       JSON registration, "Authorization:
//          Bearer <token from the consul end point>": 201; 409 when the client
//          exists; 400 for a bad body; 401 without a valid token
//   DELETE /ZOLLogon/oauth/clients/ID    same token: 200; 404 unknown; 401
// Any other request gets the canned answer set for its method and path, or
// 404. Every method is safe to call from any thread while the server runs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"
#include "testing/consul_test_server.h"  // RequestLog, LoggedRequest, Fault
#include "testing/test_support.h"

namespace ztest {

// A CA and a server certificate for 127.0.0.1, localhost and any further
// DNS names given, signed by it, made with the openssl command in a
// temporary directory.
class TestCertificates {
 public:
  TestCertificates() : TestCertificates(std::vector<std::string>{}) {}
  explicit TestCertificates(const std::vector<std::string>& dns_names);
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // False when openssl could not make them (the paths are then unusable).
  bool ok() const { return ok_; }
  std::string CAFile() const { return dir_.Join("ca.pem"); }
  std::string CertFile() const { return dir_.Join("server.pem"); }
  std::string KeyFile() const { return dir_.Join("server.key"); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

struct LogonConfig {
  // Serve https with these certificates (must outlive the server); null: http.
  const TestCertificates* tls = nullptr;
  // The Consul token the consul end point requires; empty: any non-empty one.
  std::string consul_token;
  // "expires_in" of issued tokens; 0 leaves the member out.
  int token_lifetime_seconds = 3600;
  // Registered clients: id -> secret.
  std::map<std::string, std::string> clients;
};

// A canned answer for requests other than the logon end points.
struct CannedResponse {
  int status = 200;
  std::string body = {};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

class LogonTestServer {
 public:
  // Starts on 127.0.0.1 with an ephemeral port; returns once listening. A
  // failure to listen aborts the test program with a message.
  LogonTestServer();
  explicit LogonTestServer(LogonConfig config);
  ~LogonTestServer();
  LogonTestServer(const LogonTestServer&) = delete;
  LogonTestServer& operator=(const LogonTestServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const;

  void AddClient(const std::string& id, const std::string& secret);
  // The registered client's secret; nullopt when it is not registered.
  std::optional<std::string> ClientSecret(const std::string& id) const;
  // The last registration body accepted for the client, as sent.
  std::optional<std::string> RegistrationBody(const std::string& id) const;
  void SetTokenLifetime(int seconds);
  void SetConsulToken(std::string token);

  // Every access token issued so far (token and consul end points).
  std::vector<std::string> IssuedTokens() const;

  // The answer for method and path (without query) outside the logon end
  // points.
  void SetResponse(const std::string& method, const std::string& path, CannedResponse response);

  // Fault injection, as for the Consul test server.
  void AddFault(Fault fault);
  void ClearFaults();

  RequestLog& log();
  const RequestLog& log() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ztest
