// URLs: reading an absolute URL into its parts, resolving a reference (a
// redirect's Location) against it, host and port texts, and the
// percent-encoding of paths and query values.
#pragma once

#include <string>
#include <string_view>

#include "common/core/result.h"

namespace http {

struct URL {
  std::string scheme;  // lower case
  std::string host;    // as written, without brackets
  std::string port;    // as written, else the scheme's default ("80", "443")
  std::string path;    // "/" at the least
  std::string query;   // without "?"; "" when none

  // Lower-case host (bracketed when IPv6) and port.
  std::string hostPort() const;
  // "scheme://" and hostPort(): equal exactly for URLs of the same origin,
  // so https and http on one host and port are two origins.
  std::string origin() const;
  // The path and "?query" when there is one.
  std::string pathQuery() const;
};

// Reads an absolute URL; an error for text that is none.
core::Result<URL> ParseURL(std::string_view text);

// The reference (absolute, or relative such as "/next" or "x?y=1") resolved
// against the base URL; an error when either does not read.
core::Result<std::string> ResolveURL(std::string_view base, std::string_view reference);

// The host with brackets when it is an IPv6 literal ("::1" -> "[::1]").
std::string BracketHost(std::string_view host);
// "host:port", the host bracketed when it is an IPv6 literal.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Percent-encodes a URL path: everything except unreserved characters and
// "/" (so "a b/c%" becomes "a%20b/c%25").
std::string EscapePath(std::string_view path);
// Percent-encodes one query value (also "/", "&", "=", "+").
std::string EscapeQueryValue(std::string_view value);

}  // namespace http
