#include "common/http/request.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/core/error.h"
#include "common/core/text.h"
#include "common/http/curlapi.h"
#include "common/http/curltls.h"
#include "common/http/url.h"
#include "common/tls/tls.h"

namespace http {
namespace {

using curl::EasyDeleter;
using curl::SlistDeleter;

// The transfer handle a thread keeps for requests that reuse connections;
// it holds the thread's open connections between requests. Busy while a
// request runs on it, so that a request started meanwhile on the same thread
// (a log record made from inside the transfer asking Consul for the node
// name) takes a handle of its own instead.
struct KeptHandle {
  std::unique_ptr<CURL, EasyDeleter> handle;
  bool busy = false;
};
thread_local KeptHandle keptHandle;

// The handle one Perform() runs on: the thread's kept one, or its own.
class TransferHandle {
 public:
  explicit TransferHandle(bool reuse) {
    if (reuse && !keptHandle.busy) {
      if (!keptHandle.handle) keptHandle.handle.reset(curl::EasyInit());
      if (keptHandle.handle) {
        kept_ = true;
        keptHandle.busy = true;
        return;
      }
    }
    own_.reset(curl::EasyInit());
  }
  ~TransferHandle() {
    if (!kept_) return;
    // Clears every option (pointers into this request's buffers included)
    // and keeps the open connections.
    curl::EasyReset(keptHandle.handle.get());
    keptHandle.busy = false;
  }
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;

  CURL* get() const { return kept_ ? keptHandle.handle.get() : own_.get(); }
  bool kept() const { return kept_; }

 private:
  std::unique_ptr<CURL, EasyDeleter> own_;
  bool kept_ = false;
};

// State shared with the transfer's callbacks.
struct Transfer {
  Response response;
  std::size_t maxBody = 0;
  bool bodyTooLong = false;
};

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (size * n > t->maxBody - t->response.Body.size()) {
    t->bodyTooLong = true;
    return 0;  // aborts the transfer
  }
  try {
    t->response.Body.append(data, size * n);
  } catch (...) {
    return 0;  // aborts the transfer
  }
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  try {
    if (line.substr(0, 5) == "HTTP/") {
      // A new response (after 100 Continue or a redirect) starts over.
      t->response.Headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      auto& [name, value] = t->response.Headers.emplace_back(core::TrimSpace(line.substr(0, colon)),
                                                             core::TrimSpace(line.substr(colon + 1)));
      // A body of announced length is taken into one buffer of that size:
      // growing by doubling would hold up to three times a large listing.
      if (core::EqualFold(name, "Content-Length")) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && end == value.data() + value.size() && n <= t->maxBody) t->response.Body.reserve(n);
      }
    }
  } catch (...) {
    return 0;
  }
  return size * n;
}

std::string titleMethod(std::string_view m) {
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    auto c = static_cast<unsigned char>(m[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// The reason of a failed transfer, in the lower-case socket form.
std::string failureReason(CURL* h, CURLcode rc, const char* errbuf, const Request& req) {
  auto [peer, detail, reason] = curl::FailureOf(h, rc, errbuf);
  URL target = ParseURL(req.URL).value_or(URL{});
  std::string remote = !peer.empty() ? std::move(peer) : JoinHostPort(target.host, target.port);

  curl_off_t connected = 0, handshaken = 0;
  curl::EasyGetinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
  curl::EasyGetinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshaken);

  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + target.host + ": no such host";
    case CURLE_COULDNT_CONNECT:
      return "dial tcp " + remote + ": connect: " + reason;
    case CURLE_OPERATION_TIMEDOUT:
      if (connected == 0) return "dial tcp " + remote + ": i/o timeout";
      if (req.URL.rfind("https:", 0) == 0 && handshaken == 0) return "tls: handshake timeout";
      return "timeout awaiting response (exceeded " + durationText(req.Timeout) + ")";
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_RECV_ERROR:
      return "read tcp " + remote + ": " + reason;
    case CURLE_SEND_ERROR:
      return "write tcp " + remote + ": " + reason;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return "tls: " + detail;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "invalid URL: " + detail;
    default:
      return detail;
  }
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (core::EqualFold(k, name)) return v;
  }
  return "";
}

core::Result<Response> Request::Perform() const {
  auto fail = [this](const std::string& reason) {
    return core::Error::New(titleMethod(Method) + " \"" + URL + "\": " + reason);
  };
  if (auto loaded = curl::Load(); !loaded) return fail(loaded.error().text());
  TransferHandle h(ReuseConnection && SharedTLS == nullptr);
  CURL* c = h.get();
  if (c == nullptr) return fail("cannot create a transfer handle");

  Transfer t;
  t.maxBody = MaxBodyBytes > 0 ? MaxBodyBytes : kDefaultMaxBodyBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl::EasySetopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl::EasySetopt(c, CURLOPT_NOSIGNAL, 1L);
  curl::EasySetopt(c, CURLOPT_URL, URL.c_str());
  curl::EasySetopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::EasySetopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl::EasySetopt(c, CURLOPT_FOLLOWLOCATION, FollowRedirects ? 1L : 0L);
  curl::EasySetopt(c, CURLOPT_MAXREDIRS, 10L);
  auto connectMs = ConnectTimeout.count() > 0 ? ConnectTimeout : kDefaultConnectTimeout;
  auto totalMs = Timeout.count() > 0 ? Timeout : kDefaultTimeout;
  curl::EasySetopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs.count()));
  curl::EasySetopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(totalMs.count()));
  curl::EasySetopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl::EasySetopt(c, CURLOPT_WRITEDATA, &t);
  curl::EasySetopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl::EasySetopt(c, CURLOPT_HEADERDATA, &t);
  if (h.kept()) {
    // A kept connection idles between requests; probes show a peer that
    // went away without a word.
    curl::EasySetopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  } else {
    curl::EasySetopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  std::string noProxy = "localhost,127.0.0.1,::1";
  if (Direct) {
    curl::EasySetopt(c, CURLOPT_PROXY, "");  // an empty proxy switches the environment's off
  } else {
    // A proxy from the environment is never used for loopback addresses.
    for (const char* var : {"no_proxy", "NO_PROXY"}) {
      if (const char* v = std::getenv(var); v != nullptr && *v != '\0') {
        noProxy = std::string(v) + "," + noProxy;
        break;
      }
    }
    curl::EasySetopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  }

  // Method and body.
  bool hasBody = !Body.empty() || Method == "PUT" || Method == "POST" || Method == "PATCH";
  if (Method == "HEAD") {
    curl::EasySetopt(c, CURLOPT_NOBODY, 1L);
  } else if (Method != "GET" || hasBody) {
    curl::EasySetopt(c, CURLOPT_CUSTOMREQUEST, Method.c_str());
  }
  if (hasBody) {
    curl::EasySetopt(c, CURLOPT_POSTFIELDS, Body.data());
    curl::EasySetopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body.size()));
  }

  // Headers: the caller's, and no implied form content type or
  // 100-continue wait.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl::SlistAppend(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  bool contentType = false;
  for (const auto& [k, v] : Headers) {
    if (core::EqualFold(k, "Content-Type")) contentType = true;
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  if (hasBody && !contentType) add("Content-Type:");
  add("Expect:");
  curl::EasySetopt(c, CURLOPT_HTTPHEADER, list.get());

  // TLS.
  if (SharedTLS != nullptr) {
    if (auto ok = ConfigureTLS(c, *SharedTLS); !ok) return fail(ok.error().text());
  } else {
    if (!TLS.Verify) {
      curl::EasySetopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl::EasySetopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!TLS.CAFile.empty()) {
      curl::EasySetopt(c, CURLOPT_CAINFO, TLS.CAFile.c_str());
      curl::EasySetopt(c, CURLOPT_CAPATH, nullptr);
    } else if (!TLS.CAPath.empty()) {
      curl::EasySetopt(c, CURLOPT_CAPATH, TLS.CAPath.c_str());
      curl::EasySetopt(c, CURLOPT_CAINFO, nullptr);
    }
    if (!TLS.ClientCertFile.empty() && !TLS.ClientKeyFile.empty()) {
      curl::EasySetopt(c, CURLOPT_SSLCERT, TLS.ClientCertFile.c_str());
      curl::EasySetopt(c, CURLOPT_SSLKEY, TLS.ClientKeyFile.c_str());
    }
  }

  CURLcode rc = curl::EasyPerform(c);
  if (t.bodyTooLong) return fail("response body longer than " + std::to_string(t.maxBody) + " bytes");
  if (rc != CURLE_OK) return fail(failureReason(c, rc, errbuf, *this));
  long status = 0;
  curl::EasyGetinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.response.Status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace http
