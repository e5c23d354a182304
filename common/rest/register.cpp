// OAuth client registration at the logon service.
#include <utility>

#include "common/consul/consul.h"
#include "common/core/json.h"
#include "common/core/text.h"
#include "common/core/encoding.h"
#include "common/logging/logging.h"
#include "common/rest/mask.h"
#include "common/rest/rest.h"

namespace rest {
namespace {

// One request of the registration calls: plain client, dumped both ways.
core::Result<HTTPResponse> send(HTTPRequest req) {
  logRequest(req);
  auto r = PlainClient()->Do(std::move(req));
  if (r) logResponse(&*r);
  return r;
}

HTTPRequest adminRequest(std::string method, std::string url, std::string_view bearer) {
  HTTPRequest req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Headers = {{"Accept", "*/*"}, {"Content-type", "application/json"}, {"Authorization", "Bearer " + std::string(bearer)}};
  return req;
}

void writeList(core::JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

core::Result<std::string> ZOLClient::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject();
  w.Member("client_id", ClientID);
  w.Member("client_secret", ClientSecret);
  writeList(w, "authorized_grant_types", AuthorizedGrantTypes);
  if (!RedirectURI.empty()) w.Member("redirect_uri", RedirectURI);
  if (!Scope.empty()) writeList(w, "scope", Scope);
  if (!ResourceIDs.empty()) writeList(w, "resource_ids", ResourceIDs);
  if (!Authorities.empty()) writeList(w, "authorities", Authorities);
  if (!AutoApprove.empty()) w.Member("autoapprove", AutoApprove);
  if (!AccessTokenValidity.empty()) w.Member("access_token_validity", AccessTokenValidity);
  if (!UseSessions.empty()) w.Member("use-sessions", UseSessions);
  w.EndObject();
  return w.Finish();
}

core::Result<bool> IsClientRegistered(std::string_view clientID) {
  if (auto ok = CheckClientID(clientID); !ok) return ok.error();
  auto v = consul::KVGet(SecretKey(clientID));
  if (v) return true;
  if (v.error().Is(consul::ErrKeyNotExist())) return false;
  return v.error();
}

core::Result<std::string> AccessToken(std::string_view serviceID) {
  auto ep = DefaultEndpoint();
  if (!ep) return ep.error();
  HTTPRequest req;
  req.Method = "POST";
  req.URL = ep->BaseURI + "/ZOLLogon/oauth/clients/consul?callback=false&serviceId=" +
            http::EscapeQueryValue(serviceID);
  req.Headers = {{"Accept", "application/json"},
                 {"Content-type", "application/json"},
                 {"X-Consul-Token", consul::ClientToken()}};
  auto r = send(std::move(req));
  if (!r) return r.error();
  // A refusal carries no token; say which status it had.
  const std::string failed = "unable to obtain an access token for " + std::string(serviceID) +
                             ": the request failed with status code " + std::to_string(r->Status);
  if (r->Status < 200 || r->Status > 299) return core::Error::New(failed);
  auto j = core::ParseJson(r->Body);
  if (!j) return j.error();
  if (!j->is_object()) return core::Error::New(failed + ": the answer is not a JSON object");
  auto token = j->find("access_token");
  if (token == j->end() || token->is_null()) return core::Error::New(failed + ": the answer has no access_token");
  std::string text = token->is_string() ? token->get<std::string>() : core::TextOf(*token);
  if (text.empty()) return core::Error::New(failed + ": the answer has no access_token");
  logging::Default().Debugf("Successfully obtained access token for %s: %s", serviceID, kMask);
  return text;
}

core::Result<std::string> RegisterClient(std::string_view bearer, std::string_view clientID) {
  logging::Default().Debugf("Registering client %s...", clientID);
  if (auto ok = CheckClientID(clientID); !ok) return ok.error();
  std::string secret = core::NewUUID();
  logging::Default().Debugf("Generated secret for %s: %s", clientID, kMask);
  ZOLClient client;
  client.ClientID = std::string(clientID);
  client.ClientSecret = secret;
  client.AuthorizedGrantTypes = {"client_credentials"};
  client.Authorities = {"ACTUATOR"};
  auto body = client.ToJSON();
  if (!body) return body.error();
  auto base = DefaultURI();
  if (!base) return base.error();
  HTTPRequest req = adminRequest("POST", *base + "/ZOLLogon/oauth/clients", bearer);
  req.Body = std::move(*body);
  auto r = send(std::move(req));
  if (!r) return r.error();
  if (r->Status != 201) return core::Error::New("client registration failed: " + MaskedErrorBody(r->Body));
  auto put = consul::KVPut(SecretKey(clientID), secret);
  if (put) return secret;
  // Nobody would know the secret of the registered client: undo it.
  if (auto undo = DeleteClient(bearer, clientID, false); !undo) {
    std::string text = core::Sprintf("Unable to write client secret to Consul: %s", undo.error().text());
    logging::Default().Log(logging::Level::error, logging::Msg(text), {});
  }
  return put.error();
}

core::Result<void> DeleteClient(std::string_view bearer, std::string_view clientID, bool failWhenMissing) {
  logging::Default().Debugf("Deleting client %s...", clientID);
  if (auto ok = CheckClientID(clientID); !ok) return ok.error();
  auto base = DefaultURI();
  if (!base) return base.error();
  auto r = send(adminRequest("DELETE", *base + "/ZOLLogon/oauth/clients/" + http::EscapePath(clientID), bearer));
  if (!r) return r.error();
  switch (r->Status) {
    case 200: {
      std::string key = SecretKey(clientID);
      if (auto del = consul::KVDelete(key); !del) {
        logging::Default().Debugf("Unable to delete Consul key [%s]: %s", key, del.error().text());
      }
      logging::Default().Debugf("The client %s was successfully deleted", clientID);
      return core::Ok();
    }
    case 404:
      if (failWhenMissing) return core::Error::New("the client was not found");
      logging::Default().Debugf("The client %s is not currently registered", clientID);
      return core::Ok();
    default:
      return core::Error::New("unable to delete client: " + MaskedErrorBody(r->Body));
  }
}

}  // namespace rest
