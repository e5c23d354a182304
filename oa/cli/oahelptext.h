// The fixed texts of the interpreter command: the usage page, the short
// usage of a bad option, the introduction, the language reference and the
// notices of the help and version output.
#pragma once

#include <string>
#include <string_view>

namespace oa::cli {

// The usage page, every line ended by a line feed.
extern const std::string_view kUsagePage;
// The two lines written after a bad option.
extern const std::string_view kShortUsage;
// The verbose help's introduction (ends with a line feed).
extern const std::string_view kIntroduction;
// The legal notice line of the verbose help (no line feed).
extern const std::string_view kLegalNotice;
// The verbose version banner's notice on the language's origin (no line feed).
extern const std::string_view kOriginNotice;

// The language reference of the verbose help: syntax, the built-in procs by
// family, examples, the environment and the return codes.
std::string ReferenceText();

}  // namespace oa::cli
