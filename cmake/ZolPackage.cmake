# Helpers that keep each package's CMakeLists.txt to a few lines.
#
#   zol_library(<target> SOURCES a.cpp b.cpp DEPS other_lib ...)
#     A static library; the repository root is on its include path, so headers
#     are included as "common/core/result.h".
#   zol_test(<target> SOURCES a_test.cpp DEPS lib ... [LABELS l ...])
#     A GoogleTest executable registered with CTest test by test.
#   zol_program(<name> SOURCES main.cpp DEPS lib ...)
#     A deliverable program, placed in <build>/bin.
#   zol_fuzzer(<target> SOURCES f.cpp DEPS lib ...)
#     A libFuzzer target, built only with ZOL_FUZZ (clang).

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY_DEFAULT ${CMAKE_BINARY_DIR}/bin)
set(ZOL_BIN_DIR ${CMAKE_BINARY_DIR}/bin)

# Outside CI a listed source that does not exist yet only warns (the test
# target is then left out), so one package being written does not stop the
# configure of the whole tree; under CI it is an error.
function(zol_missing_sources out)
  set(missing "")
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(NOT EXISTS "${src}" AND NOT src MATCHES "/generated/")
      list(APPEND missing "${src}")
    endif()
  endforeach()
  if(missing AND "$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "missing sources: ${missing}")
  elseif(missing)
    message(WARNING "missing sources, target left out: ${missing}")
  endif()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

# The files of one target share heavy headers: compiled in batches of eight
# they are parsed once. Each batch is a generated file that includes the
# .cpp files below the source root by their path from the root (which is on
# the include path); it holds no absolute path, so a build in another clone
# makes the same files and the compiler cache hits (CMake's own unity build
# writes absolute paths). Other sources stay as they are, and all of them
# without ZOL_UNITY. Names at file scope must therefore not clash within a
# target.
function(zol_batch_sources out target)
  if(NOT ZOL_UNITY)
    set(${out} "${ARGN}" PARENT_SCOPE)
    return()
  endif()
  set(result "")
  set(n 0)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${abs}")
    string(FIND "${abs}" "${CMAKE_BINARY_DIR}/" in_build)
    if(NOT rel MATCHES "\\.cpp$" OR rel MATCHES "^\\.\\./" OR in_build EQUAL 0)
      list(APPEND result "${src}")
      continue()
    endif()
    math(EXPR b "${n} / 8")
    string(APPEND batch_${b} "#include \"${rel}\"\n")
    math(EXPR n "${n} + 1")
  endforeach()
  if(n GREATER 0)
    math(EXPR last "(${n} - 1) / 8")
    foreach(b RANGE ${last})
      set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_batch${b}.cpp")
      file(CONFIGURE OUTPUT "${file}" CONTENT "${batch_${b}}" @ONLY)
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # In a batch every file is an included one, for which GCC warns about
        # members whose types have internal linkage, as it would in a header.
        set_source_files_properties("${file}" PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
      endif()
      list(APPEND result "${file}")
    endforeach()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(zol_library target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  zol_batch_sources(sources ${target} ${A_SOURCES})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${A_DEPS})
endfunction()

function(zol_test target)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  zol_missing_sources(missing ${A_SOURCES})
  if(missing OR NOT A_SOURCES)
    return()
  endif()
  zol_batch_sources(sources ${target} ${A_SOURCES})
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Tests labelled tsan or asan are gathered into zol_tsan_tests and
  # zol_asan_tests, which the sanitizer builds of scripts/extra build alone.
  foreach(l IN LISTS A_LABELS)
    if(l STREQUAL "tsan" OR l STREQUAL "asan")
      if(NOT TARGET zol_${l}_tests)
        add_custom_target(zol_${l}_tests)
      endif()
      add_dependencies(zol_${l}_tests ${target})
    endif()
  endforeach()
  # Each property value holds one item: list values do not survive test
  # discovery, and an empty LABELS value would shift the pairs.
  set(props TIMEOUT ${A_TIMEOUT} ENVIRONMENT "ZOL_BIN_DIR=${ZOL_BIN_DIR}"
            ENVIRONMENT_MODIFICATION "ZOL_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

function(zol_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZOL_BIN_DIR})
endfunction()

function(zol_fuzzer target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZOL_FUZZ)
    return()
  endif()
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(NOT TARGET zol_fuzz_targets)
    add_custom_target(zol_fuzz_targets)
  endif()
  add_dependencies(zol_fuzz_targets ${target})
endfunction()

function(zol_bench target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZOL_BENCH)
    return()
  endif()
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PRIVATE ${A_DEPS} benchmark::benchmark)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Adds every sub-directory of the current directory that has a
# CMakeLists.txt, in name order: programs/, tests/ and bench/ hold one entry
# per sub-directory.
function(zol_add_entry_dirs)
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT entries)
  foreach(e IN LISTS entries)
    if(IS_DIRECTORY ${e} AND EXISTS ${e}/CMakeLists.txt)
      add_subdirectory(${e})
    endif()
  endforeach()
endfunction()
