// Publishing envelopes to an HTTP end point: one POST of the envelope's
// compact JSON with "Content-Type: application/vnd.zol.event+json" per
// event; status 200 or 201 is success. Further headers, time limits, TLS and
// the access token are those of the rest::Client the publisher is given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/core/result.h"
#include "common/event/publisher/publisher.h"
#include "common/rest/rest.h"

namespace event::publisher {

inline constexpr std::string_view kHTTPContentType = "application/vnd.zol.event+json";

// One HTTP end point. Used by one thread at a time.
class HTTPPublisher final : public Publisher {
 public:
  HTTPPublisher(rest::ClientPtr client, std::string url) : client_(std::move(client)), url_(std::move(url)) {}

  // Stamps "zol-published-timestamp" and POSTs the envelope. A status
  // other than 200 and 201 is "post failed with status code %d".
  core::Result<void> Publish(ZOLEvent* e) override;
  // Does nothing.
  core::Result<void> Shutdown() override { return core::Ok(); }

  const std::string& url() const { return url_; }
  std::uint64_t publishCount() const { return publishCount_; }
  std::uint64_t errorCount() const { return errorCount_; }
  std::uint64_t totalPublishSize() const { return totalPublishSize_; }

 private:
  rest::ClientPtr client_;
  std::string url_;
  std::uint64_t publishCount_ = 0;
  std::uint64_t errorCount_ = 0;
  std::uint64_t totalPublishSize_ = 0;
};

// A publisher on the program's REST client (rest::HTTPClient, whose error
// is returned). The URL must be an absolute http or https URL.
core::Result<std::shared_ptr<HTTPPublisher>> NewHTTPPublisher(std::string_view url);

// A publisher on the given client; a null client is "missing http.Client".
core::Result<std::shared_ptr<HTTPPublisher>> CustomHTTPPublisher(rest::ClientPtr client, std::string_view url);

}  // namespace event::publisher
