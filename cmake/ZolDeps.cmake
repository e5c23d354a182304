# Third-party dependencies, all from Debian packages installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)

# A program whose ZOL_STATIC_DEPS property is set links zlib and re2 from
# their archives, every other program their shared libraries: kiv-oa starts
# once for every script it runs, and mapping and relocating those shared
# objects was a good part of an empty script's processor time. The targets
# the find modules would make are made here first, naming either file, so
# that what every library links stays the same name. OpenSSL stays shared
# for all: libcurl, opened when mail or HTTP is first used, brings the
# shared one and hands its SSL contexts to the TLS settings' code, which
# must be that same copy (a second one, built from another release than the
# installed library, would work on structures it does not know). That code
# binds its functions from the process at its first use (tls/openssl.h), so
# only the libraries that call OpenSSL themselves (the broker client, the
# tests' servers) link it.
include(CMakeDependentOption)
cmake_dependent_option(ZOL_STATIC_DEPS_ALLOWED
  "Programs that ask for it link zlib, re2 and the C++ runtime into themselves" ON
  "NOT ZOL_SANITIZE;NOT ZOL_FUZZ" OFF)
function(zol_shared_or_archive target name)
  find_library(ZOL_SHARED_${name} NAMES ${name} NO_CACHE REQUIRED)
  find_library(ZOL_ARCHIVE_${name} NAMES lib${name}.a NO_CACHE)
  set(chosen "${ZOL_SHARED_${name}}")
  if(ZOL_ARCHIVE_${name})
    set(chosen "$<IF:$<BOOL:$<TARGET_PROPERTY:ZOL_STATIC_DEPS>>,${ZOL_ARCHIVE_${name}},${ZOL_SHARED_${name}}>")
  endif()
  add_library(${target} INTERFACE IMPORTED)
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${chosen}" ${ARGN})
endfunction()
if(ZOL_STATIC_DEPS_ALLOWED)
  zol_shared_or_archive(ZLIB::ZLIB z)
endif()
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(pugixml REQUIRED)
find_package(GTest REQUIRED)
if(ZOL_BENCH)
  find_package(benchmark REQUIRED)
endif()
pkg_check_modules(RABBITMQ REQUIRED IMPORTED_TARGET librabbitmq)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
if(ZOL_STATIC_DEPS_ALLOWED)
  find_library(ZOL_ARCHIVE_re2 NAMES libre2.a HINTS ${RE2_LIBRARY_DIRS} NO_CACHE)
  if(ZOL_ARCHIVE_re2)
    set_property(TARGET PkgConfig::RE2 PROPERTY INTERFACE_LINK_LIBRARIES
      "$<IF:$<BOOL:$<TARGET_PROPERTY:ZOL_STATIC_DEPS>>,${ZOL_ARCHIVE_re2},${RE2_LINK_LIBRARIES}>")
  endif()
endif()
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)

# Debian's cpp-httplib is a compiled library: its header must be used with
# the same feature macros the library was built with, which its pkg-config
# file carries.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(NOT TARGET httplib::httplib)
  add_library(httplib_iface INTERFACE)
  target_link_libraries(httplib_iface INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
  add_library(httplib::httplib ALIAS httplib_iface)
endif()
