/*
 * Sends one mail through libcurl's SMTP support and turns a failure into a one-line reason.
 * SendMail converts the message to CRLF lines, sets up a fresh handle and performs the transfer.
 * During it, onRead hands out the message and onDebug picks the server's refusals from the
 * replies, both working on one Exchange that lives on SendMail's stack. failureReason then joins
 * libcurl's result with the refusal kept there. IsLoopbackHost only classifies a host name and
 * takes no part in sending.
 */
#include "common/http/smtp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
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

// Appends a line to a libcurl list owned by `list`.
bool appendTo(std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line) {
  // libcurl returns the head of the list, which is the same pointer once the list has an entry.
  // Ownership is therefore released before the reset, which would otherwise free the list it is
  // about to hold. On failure the old list stays owned and unchanged.
  curl_slist* next = curl::SlistAppend(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// State shared with the transfer's callbacks.
struct Exchange {
  std::string body;
  std::size_t sent = 0;
  // The final line of the server's latest refusal, cleared by a later
  // acceptance (other than QUIT's). Only the server's side is kept: the
  // client's lines carry the credentials.
  std::string refusal;
  std::string pending;  // a reply line not yet ended
};

size_t onRead(char* buffer, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  // Sends the next piece: with 10 bytes in the body and 4 sent, at most 6 are copied. Once
  // everything is sent the length is 0, which libcurl takes as the end of the message.
  const size_t len = std::min(size * n, x->body.size() - x->sent);
  std::memcpy(buffer, x->body.data() + x->sent, len);
  x->sent += len;
  return len;
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* x = static_cast<Exchange*>(userp);
  try {
    // A call need not end at a line's end: "550 no" may be followed by " such user\r\n", so the
    // rest waits in pending until its newline arrives.
    x->pending.append(data, size);
    for (std::size_t end; (end = x->pending.find('\n')) != std::string::npos;) {
      std::string line = core::TrimSpace(std::string_view(x->pending).substr(0, end));
      x->pending.erase(0, end + 1);
      // "250-..." continues a reply; "250 ..." ends it.
      if (line.size() < 3 || (line.size() > 3 && line[3] != ' ')) continue;
      // After "550 no such user", the "221" that answers QUIT leaves the refusal in place, while a
      // final "250" would clear it.
      if (line[0] == '4' || line[0] == '5') {
        x->refusal = std::move(line);
      } else if (line.compare(0, 3, "221") != 0) {
        x->refusal.clear();
      }
    }
    // Bounds the memory a reply without a newline can take.
    if (x->pending.size() > 4096) x->pending.clear();
  } catch (...) {
  }
  return 0;
}

std::string failureReason(CURL* h, CURLcode rc, const char* errbuf, const Mail& m, const std::string& host,
                          const Exchange& x) {
  auto [peer, detail, reason] = curl::FailureOf(h, rc, errbuf);
  // Names the address really reached if there is one, else the override that was to be dialled,
  // else the mail host and port.
  std::string remote = !peer.empty()           ? std::move(peer)
                       : !m.ConnectTo.empty() ? m.ConnectTo
                                              : JoinHostPort(host, m.Port);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + host + ": no such host";
    case CURLE_COULDNT_CONNECT:
      return "dial tcp " + remote + ": connect: " + reason;
    case CURLE_OPERATION_TIMEDOUT:
      return "dial tcp " + remote + ": i/o timeout";
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_RECV_ERROR:
      return "read tcp " + remote + ": " + reason;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
      return "tls: " + detail;
    default:
      // Results without a text of their own, such as a denied login, go on to the server's words
      // below.
      break;
  }
  // A refusal names the server's own words.
  return x.refusal.empty() ? detail : detail + " (" + x.refusal + ")";
}

}  // namespace

// An empty host counts as loopback, in line with SendMail, which takes it as localhost. Names
// other than localhost are not resolved, so they give false even if they point to this machine.
bool IsLoopbackHost(std::string_view host) {
  if (host.empty() || core::EqualFold(host, "localhost") || core::EqualFold(host, "localhost.")) return true;
  std::string h(host);
  // Takes the brackets off an IPv6 literal: "[::1]" becomes "::1", the form inet_pton reads.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // ::ffff:127.x.x.x
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

// Turns each line end, be it CRLF, a lone LF or a lone CR, into CRLF, so "a\nb\r\nc\rd" becomes
// "a\r\nb\r\nc\r\nd". Text already in that form comes out unchanged.
std::string CRLFLines(std::string_view message) {
  std::string out;
  // Leaves room for one added byte in every 32; a message with shorter lines only costs a
  // reallocation.
  out.reserve(message.size() + message.size() / 32);
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r') {
      if (i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

core::Result<void> SendMail(const Mail& m) {
  const std::string host = m.Host.empty() ? "localhost" : m.Host;
  auto fail = [&](const std::string& reason) {
    return core::Error::New("send mail to " + JoinHostPort(host, m.Port) + ": " + reason);
  };
  if (auto loaded = curl::Load(); !loaded) return fail(loaded.error().text());
  std::unique_ptr<CURL, EasyDeleter> handle(curl::EasyInit());
  CURL* c = handle.get();
  if (c == nullptr) return fail("cannot create a transfer handle");

  Exchange x;
  x.body = CRLFLines(m.Message);
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = "smtp://" + JoinHostPort(host, m.Port);

  curl::EasySetopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl::EasySetopt(c, CURLOPT_NOSIGNAL, 1L);
  curl::EasySetopt(c, CURLOPT_URL, url.c_str());
  curl::EasySetopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl::EasySetopt(c, CURLOPT_PROXY, "");
  curl::EasySetopt(c, CURLOPT_FORBID_REUSE, 1L);
  // Both are passed on as given: libcurl reads zero as its own default for connecting, and as no
  // limit for the whole transfer.
  curl::EasySetopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m.ConnectTimeout.count()));
  curl::EasySetopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(m.Timeout.count()));

  std::unique_ptr<curl_slist, SlistDeleter> connectTo;
  if (!m.ConnectTo.empty()) {
    // The form is "HOST:PORT:TO-HOST:TO-PORT", and the two empty leading fields match any target.
    // Only the address dialled changes; the certificate is still checked against the host in the
    // URL.
    if (!appendTo(connectTo, "::" + m.ConnectTo)) return fail("out of memory");
    curl::EasySetopt(c, CURLOPT_CONNECT_TO, connectTo.get());
  }

  curl::EasySetopt(c, CURLOPT_MAIL_FROM, m.From.c_str());
  // libcurl keeps a pointer to this list, not a copy, so the list must live until the transfer is
  // over.
  std::unique_ptr<curl_slist, SlistDeleter> rcpt;
  for (const std::string& to : m.To) {
    if (!appendTo(rcpt, to)) return fail("out of memory");
  }
  curl::EasySetopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl::EasySetopt(c, CURLOPT_UPLOAD, 1L);
  curl::EasySetopt(c, CURLOPT_READFUNCTION, onRead);
  curl::EasySetopt(c, CURLOPT_READDATA, &x);
  // The size after the CRLF conversion, since that is what onRead delivers.
  curl::EasySetopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x.body.size()));

  // The server's replies, for the reason of a refusal; the debug callback
  // also keeps libcurl from writing the exchange anywhere.
  curl::EasySetopt(c, CURLOPT_DEBUGFUNCTION, onDebug);
  // libcurl calls the debug function only while CURLOPT_VERBOSE is on, so without the next option
  // no refusal would be recorded.
  curl::EasySetopt(c, CURLOPT_DEBUGDATA, &x);
  curl::EasySetopt(c, CURLOPT_VERBOSE, 1L);

  // With CURLUSESSL_ALL the transfer fails if the server offers no TLS; with CURLUSESSL_TRY it
  // goes on unencrypted.
  curl::EasySetopt(c, CURLOPT_USE_SSL, static_cast<long>(m.RequireTLS ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  const tls::Settings& settings = m.SharedTLS != nullptr ? *m.SharedTLS : tls::Current();
  if (auto ok = ConfigureTLS(c, settings); !ok) return fail(ok.error().text());
  // Must follow ConfigureTLS, which sets both options to 0 when SSLVerify is off; the value set
  // last counts.
  curl::EasySetopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl::EasySetopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

  // Without a user name no login is attempted; with one, PLAIN is the only mechanism allowed.
  if (!m.User.empty()) {
    curl::EasySetopt(c, CURLOPT_USERNAME, m.User.c_str());
    curl::EasySetopt(c, CURLOPT_PASSWORD, m.Password.c_str());
    curl::EasySetopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }

  CURLcode rc = curl::EasyPerform(c);
  if (rc != CURLE_OK) return fail(failureReason(c, rc, errbuf, m, host, x));
  return core::Ok();
}

}  // namespace http
