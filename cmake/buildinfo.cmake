# Writes buildinfo.cpp with the commit and the build date. The file is
# rewritten only when the commit changes, so rebuilds of one commit do not
# relink every program; the date is then that of the first build of it.
execute_process(COMMAND git -C "${SRC}" rev-parse --short=7 HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old MATCHES "BuildCommit\\(\\) { return \"${commit}\"; }")
    return()
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%d %H:%M:%SZ" UTC)
file(WRITE "${OUT}" "// Generated; do not edit.
#include \"buildinfo.h\"
namespace core {
const char* BuildCommit() { return \"${commit}\"; }
const char* BuildDate() { return \"${date}\"; }
}  // namespace core
")
