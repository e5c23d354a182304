// The one place that decides what is a secret in a dump or a listing, and
// hides it. Every request or response dump, environment listing and header
// listing of the suite goes through these helpers before it is logged or
// shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rest {

// What a hidden value is replaced by.
inline constexpr std::string_view kMask = "********";

// True for environment variable names ending (in any case) in PASS,
// PASSWORD, PASSWD, PWD, TOKEN, SECRET, KEY, CREDENTIAL, CREDENTIALS or AUTH
// (CONSUL_HTTP_AUTH among them).
bool IsSecretEnvName(std::string_view name);

// True for the header names Authorization, Proxy-Authorization, Cookie,
// Set-Cookie and X-Consul-Token (any case).
bool IsSecretHeader(std::string_view name);

// True for the JSON members and form fields client_secret, access_token,
// refresh_token and id_token.
bool IsSecretMember(std::string_view name);

// The value as a listing shows it: kMask for a secret variable name, else
// the value with any URI password masked.
std::string MaskEnvValue(std::string_view name, std::string_view value);

// The header value as a listing shows it: kMask for a secret header.
std::string MaskHeaderValue(std::string_view name, std::string_view value);

// Every "scheme://user:password@" in the text with the password replaced by
// kMask ("amqp://u:********@host/"), by the rule of core::MaskURIPasswords.
std::string MaskURIPasswords(std::string_view text);

// An HTTP dump (request or status line, header lines, blank line, body) with
// the values of secret headers, of secret JSON members and form fields in the
// body, and of URI passwords replaced by kMask. Also safe for text that is
// not a dump: only the recognised forms change.
std::string MaskDump(std::string_view dump);

// The body part of MaskDump: secret JSON members ("client_secret": "..." of
// any value kind) and secret form fields (client_secret=...) masked.
std::string MaskSecretMembers(std::string_view text);

// A response body as an error text may quote it: secret members masked and
// cut to kErrorBodyLimit bytes, since a logon service may echo a secret or
// answer without end.
inline constexpr std::size_t kErrorBodyLimit = 1024;
std::string MaskedErrorBody(std::string_view body);

}  // namespace rest
