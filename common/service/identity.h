// Who this program is: its OAuth client id, the service id derived from it
// and the name of its executable file.
//
// The values are fixed on first use (service::Start makes that the very
// first thing a program does), so environment changes made later by the
// program do not affect them. Safe to read from any thread.
#pragma once

#include <string>
#include <string_view>

namespace service {

// KIV_OAUTH_CLIENT_ID without surrounding white space; "zol.ops" when empty.
const std::string& ClientID();

// ClientID() without a leading "zol." (exact, case-sensitive); ClientID()
// itself when it does not begin so. The default source of logs and events.
const std::string& ServiceID();

// The last element of the running executable's path with symbolic links
// resolved; the last element of argv[0] when the system cannot tell.
const std::string& BaseExecutable();

// Fixes the identity, taking argv0 as the fallback for BaseExecutable. Only
// the first call (or first use of the getters above) has an effect.
void InitIdentity(const char* argv0);

// The derivations, exposed for their tests.
std::string ClientIDFrom(const char* envValue);     // trims; "zol.ops" when empty or null
std::string ServiceIDFrom(std::string_view clientID);
std::string BaseName(std::string_view path);       // last element; "." for an empty path

// A letter or "_" followed by letters, digits, "_" and "-". Checks deployment ids.
bool IsValidID(std::string_view s);

// A letter or "_" followed by name characters (letters, digits, "_", "-"),
// each of which may be preceded by one "." (so dots stand singly between
// name characters). Checks event property keys.
bool IsValidKey(std::string_view s);

}  // namespace service
