#include "common/event/publisher/http_publisher.h"

#include <memory>

#include "common/core/redact.h"
#include "common/core/text.h"
#include "common/http/curlapi.h"
#include "common/logging/logging.h"
#include "common/rest/mask.h"

namespace event::publisher {
namespace {

// Refuses what is not an absolute http or https URL.
core::Result<void> checkURL(std::string_view url) {
  if (auto loaded = http::curl::Load(); !loaded) return loaded.error();
  std::unique_ptr<CURLU, http::curl::UrlDeleter> u(http::curl::UrlNew());
  std::string text(url);
  char* scheme = nullptr;
  if (!u || http::curl::UrlSet(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK ||
      http::curl::UrlGet(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return core::Error::New("parse " + core::Quote(core::StripURIUserInfo(url)) + ": invalid URL");
  }
  std::string s(scheme);
  http::curl::Free(scheme);
  if (s != "http" && s != "https") {
    return core::Error::New("unsupported protocol scheme " + core::Quote(s));
  }
  return core::Ok();
}

}  // namespace

core::Result<void> HTTPPublisher::Publish(ZOLEvent* e) {
  if (e == nullptr) return core::Error::New("nil event");
  StampPublished(*e);
  auto body = e->MarshalJSON();
  if (!body) {
    ++errorCount_;
    return body.error();
  }
  logging::Default().DebugX("httpPublish", {{"url", core::StripURIUserInfo(url_)}});
  rest::HTTPRequest req;
  req.Method = "POST";
  req.URL = url_;
  req.Headers = {{"Content-Type", std::string(kHTTPContentType)}};
  req.Body = *body;
  auto r = client_->Do(std::move(req));
  if (!r) {
    ++errorCount_;
    return r.error();
  }
  if (r->Status != 200 && r->Status != 201) {
    ++errorCount_;
    return core::Error::New("post failed with status code " + std::to_string(r->Status));
  }
  ++publishCount_;
  totalPublishSize_ += body->size();
  return core::Ok();
}

core::Result<std::shared_ptr<HTTPPublisher>> NewHTTPPublisher(std::string_view url) {
  auto client = rest::HTTPClient();
  if (!client) return client.error();
  return CustomHTTPPublisher(*client, url);
}

core::Result<std::shared_ptr<HTTPPublisher>> CustomHTTPPublisher(rest::ClientPtr client, std::string_view url) {
  if (!client) return core::Error::New("missing http.Client");
  if (auto ok = checkURL(url); !ok) return ok.error();
  return std::make_shared<HTTPPublisher>(std::move(client), std::string(url));
}

}  // namespace event::publisher
