# Build information shared by all programs: the 7-character commit and the
# UTC build date "YYYY-MM-DD HH:MM:SSZ". Regenerated on every build so the
# date and commit are current; the library target is zol_buildinfo and its
# header "buildinfo.h" declares core::BuildCommit() and core::BuildDate().
set(ZOL_BUILDINFO_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/buildinfo.cmake)
set(ZOL_BUILDINFO_CPP ${CMAKE_BINARY_DIR}/generated/buildinfo.cpp)
file(WRITE ${CMAKE_BINARY_DIR}/generated/buildinfo.h
"// Generated; do not edit.
#pragma once
namespace core {
// 7-character commit of the source tree, or \"unknown\".
const char* BuildCommit();
// UTC time of the build, \"YYYY-MM-DD HH:MM:SSZ\".
const char* BuildDate();
}  // namespace core
")
add_custom_target(zol_buildinfo_gen
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${ZOL_BUILDINFO_CPP} -P ${ZOL_BUILDINFO_SCRIPT}
  BYPRODUCTS ${ZOL_BUILDINFO_CPP}
  COMMENT "Build information")
add_library(zol_buildinfo STATIC ${ZOL_BUILDINFO_CPP})
add_dependencies(zol_buildinfo zol_buildinfo_gen)
target_include_directories(zol_buildinfo PUBLIC ${CMAKE_BINARY_DIR}/generated)
