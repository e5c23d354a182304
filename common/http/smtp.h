// One mail sent over SMTP through libcurl: EHLO (HELO when refused),
// STARTTLS when the server offers it or always when asked, PLAIN
// authentication when credentials are given and the server offers AUTH,
// MAIL FROM, one RCPT TO per recipient, DATA and QUIT.
//
// The server's certificate is always checked against the host name,
// whatever the process's verification switch says: the exchange may carry
// credentials. Error texts never carry the password.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"

namespace tls {
class Settings;
}

namespace http {

struct Mail {
  // The server's host name or address, without brackets; "" is the local
  // host ("localhost").
  std::string Host;
  std::string Port = "25";
  // "host:port" to connect to instead of Host:Port, the TLS checks still
  // naming Host; "" connects to Host:Port.
  std::string ConnectTo;

  std::string From;
  std::vector<std::string> To;
  // Header lines, a blank line and the body. Every line end (LF, CR LF or a
  // lone CR) is sent as CR LF; a leading dot is doubled on the wire.
  std::string Message;

  // PLAIN credentials, used when User is not empty and the server offers
  // AUTH.
  std::string User;
  std::string Password;
  // Fail, before any command past EHLO, when the server offers no STARTTLS.
  bool RequireTLS = false;

  // The trusted roots and client certificate; null: the process's
  // (tls::Current()). Must outlive the call.
  const tls::Settings* SharedTLS = nullptr;

  std::chrono::milliseconds ConnectTimeout{10000};
  std::chrono::milliseconds Timeout{60000};
};

// Sends the mail. The error text has the form
//   send mail to <host>:<port>: <reason>
// with reasons such as
//   dial tcp 127.0.0.1:25: connect: connection refused
//   RCPT failed: 550 (550 5.1.1 <x@y>: Recipient address rejected)
//   STARTTLS not supported.
//   tls: <the TLS library's reason>
// naming the server's last refusal in brackets when there was one.
core::Result<void> SendMail(const Mail& mail);

// Whether the host is the local host: "", "localhost" or a loopback
// address.
bool IsLoopbackHost(std::string_view host);

// The message with every line end as CR LF.
std::string CRLFLines(std::string_view message);

}  // namespace http
