# Where this build puts its programs and which source tree it builds: the
# fallbacks for a test or benchmark run without the variables the test
# registration sets (ZOL_BIN_DIR, ZOL_SOURCE_DIR). The paths live in one
# generated library of their own (target zol_build_dirs, header
# "builddirs.h"), so that no other file holds a path of one clone and every
# other file stays shared between clones through the compiler cache.
file(WRITE ${CMAKE_BINARY_DIR}/generated/builddirs.h
"// Generated; do not edit.
#pragma once
namespace ztest {
// The directory of the built programs and the source tree: the value of
// ZOL_BIN_DIR and ZOL_SOURCE_DIR when set and not empty, else this build's.
const char* ProgramsDir();
const char* SourcesDir();
}  // namespace ztest
")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/builddirs.cpp CONTENT [[
// Generated; do not edit.
#include "builddirs.h"

#include <cstdlib>

namespace ztest {

namespace {

const char* envDirOr(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

const char* ProgramsDir() { return envDirOr("ZOL_BIN_DIR", "@ZOL_BIN_DIR@"); }
const char* SourcesDir() { return envDirOr("ZOL_SOURCE_DIR", "@CMAKE_SOURCE_DIR@"); }

}  // namespace ztest
]] @ONLY)
add_library(zol_build_dirs STATIC ${CMAKE_BINARY_DIR}/generated/builddirs.cpp)
target_include_directories(zol_build_dirs PUBLIC ${CMAKE_BINARY_DIR}/generated)
