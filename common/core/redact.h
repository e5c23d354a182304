// Hiding the user information of URIs written in a text (error texts, log
// records, environment listings), so that no password leaves the process.
//
//   core::MaskURIPasswords("dial amqp://u:p@h/ failed", "xxxxx")  // "dial amqp://u:xxxxx@h/ failed"
//   core::StripURIUserInfo("amqp://u:p@h/")                      // "amqp://h/"
//
// A URI's user information is everything between "://" and the last "@" of
// its authority. Passwords are often written unencoded, so an authority cut
// short by "/", "?" or "#" after "user:word", where the word is no port
// number, runs on to the URI's last "@": hiding too much beats showing a
// password. A URI ends at white space, a quote, "<" or ">".
#pragma once

#include <string>
#include <string_view>

namespace core {

// Every "scheme://user:password@" of the text with the password replaced by
// `mask`; with an empty mask the user information is reduced to the user
// name ("amqp://u@h/"). User information without a password stays.
std::string MaskURIPasswords(std::string_view text, std::string_view mask);

// Every "scheme://userinfo@" of the text without its user information
// ("amqp://h/").
std::string StripURIUserInfo(std::string_view text);

}  // namespace core
