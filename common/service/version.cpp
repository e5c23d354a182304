/*
 * Builds the five-line version text from the caller's command and version, the build information
 * and the compiler that built the program. Compiler and architecture are chosen by the
 * preprocessor, so they describe the build and not the machine it runs on.
 */
#include "common/service/version.h"

#include <string>

#include "buildinfo.h"

namespace service {

// Clang defines __GNUC__ as well, so it has to be tested first or it would be reported as gcc.
std::string Toolchain() {
#if defined(__clang__)
  return "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "c++ unknown";
#endif
}

namespace {

constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#else
    "unknown";
#endif

}  // namespace

std::string Version(std::string_view command, std::string_view version) {
  std::string out = "Copyright (c) The zol-ops authors. All rights reserved.\n";
  out += "Command    - " + std::string(command) + "\n";
  out += "Version    - " + std::string(version) + "+" + core::BuildCommit() + "\n";
  out += "Build Date - " + std::string(core::BuildDate()) + "\n";
  out += "Compiler   - " + Toolchain() + " linux/" + kArch + "\n";
  return out;
}

}  // namespace service
