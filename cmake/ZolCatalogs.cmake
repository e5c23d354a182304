# Catalog embedding: every */resources/*.properties file of a package becomes
# a gzip stream inside a generated source, so no catalog is read from disk at
# run time.
#
#   zol_embed_resources(<target> DIR <resources dir> PREFIX <asset prefix> NAMESPACE <c++ namespace>)
#
# creates the static library <target> whose generated source defines
#   std::span<const core::EmbeddedFile> <namespace>::EmbeddedFiles();
# declared in the generated header "<dir relative to the source root>/assets.h".
# Asset paths are PREFIX "/" file name, e.g. "resources/GoMessages.properties".
#
# Every package made this way is also recorded, so that one generated test
# (common_translate_catalogs_test) registers the catalogs of all of them and
# a catalog that does not parse fails the tests instead of a program's
# start-up, and checks each package's translations against its English
# catalog (translate::CheckTranslations).

set(ZOL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_resources.cmake)

function(zol_embed_resources target)
  cmake_parse_arguments(A "" "DIR;PREFIX;NAMESPACE" "" ${ARGN})
  get_filename_component(dir "${A_DIR}" ABSOLUTE)
  file(GLOB files CONFIGURE_DEPENDS "${dir}/*.properties")
  list(SORT files)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
  set(out_dir ${CMAKE_BINARY_DIR}/generated/${rel})
  set(out_cpp ${out_dir}/assets.cpp)
  set(out_h ${out_dir}/assets.h)
  string(REPLACE ";" "|" files_arg "${files}")
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND ${CMAKE_COMMAND} -DFILES=${files_arg} -DPREFIX=${A_PREFIX} -DNAMESPACE=${A_NAMESPACE}
            -DOUT_CPP=${out_cpp} -DOUT_H=${out_h} -DREL=${rel} -P ${ZOL_EMBED_SCRIPT}
    DEPENDS ${files} ${ZOL_EMBED_SCRIPT}
    COMMENT "Embedding catalogs of ${rel}"
    VERBATIM)
  add_library(${target} STATIC ${out_cpp} ${out_h})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  set_property(GLOBAL APPEND PROPERTY ZOL_RESOURCE_PACKAGES "${target}|${A_NAMESPACE}|${A_PREFIX}|${rel}")
endfunction()

# One binary asset compiled in as it stands (no catalog, no compression):
#
#   zol_embed_binary(<target> FILE <file> NAMESPACE <c++ namespace> SYMBOL <name>)
#
# creates the static library <target> whose generated source defines
#   std::string_view <namespace>::<name>();
# the user declares it.
set(ZOL_EMBED_BINARY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_binary.cmake)

function(zol_embed_binary target)
  cmake_parse_arguments(A "" "FILE;NAMESPACE;SYMBOL" "" ${ARGN})
  get_filename_component(file "${A_FILE}" ABSOLUTE)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${file}")
  set(out_cpp ${CMAKE_BINARY_DIR}/generated/${rel}.cpp)
  get_filename_component(out_dir "${out_cpp}" DIRECTORY)
  file(MAKE_DIRECTORY "${out_dir}")
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DFILE=${file} -DNAMESPACE=${A_NAMESPACE} -DSYMBOL=${A_SYMBOL} -DOUT_CPP=${out_cpp}
            -DREL=${rel} -P ${ZOL_EMBED_BINARY_SCRIPT}
    DEPENDS ${file} ${ZOL_EMBED_BINARY_SCRIPT}
    COMMENT "Embedding ${rel}"
    VERBATIM)
  add_library(${target} STATIC ${out_cpp})
endfunction()

# Runs once the whole tree is configured: a test that registers every
# recorded package's catalogs, each package on its own.
function(_zol_catalogs_test)
  get_property(pkgs GLOBAL PROPERTY ZOL_RESOURCE_PACKAGES)
  if(NOT TARGET common_translate OR NOT pkgs)
    return()
  endif()
  set(includes "")
  set(rows "")
  set(targets "")
  foreach(p IN LISTS pkgs)
    string(REPLACE "|" ";" f "${p}")
    list(GET f 0 t)
    list(GET f 1 ns)
    list(GET f 2 prefix)
    list(GET f 3 rel)
    string(APPEND includes "#include \"${rel}/assets.h\"\n")
    string(APPEND rows "    {\"${rel}\", {${ns}::EmbeddedFiles, \"${prefix}\"}},\n")
    list(APPEND targets ${t})
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/generated/catalogs_test.cpp)
  file(WRITE ${out}.tmp "// Generated: registers the catalogs of every resources package.
#include <gtest/gtest.h>

#include \"common/translate/catalogcheck.h\"
${includes}
namespace {
const translate::CatalogPackage kPackages[] = {
${rows}};
}  // namespace

TEST(EveryCatalog, RegistersWithoutError) {
  for (const auto& pkg : kPackages) {
    SCOPED_TRACE(pkg.name);
    EXPECT_EQ(translate::CheckCatalogs(pkg.source), \"\");
  }
}

// A package with any translation has all of them, each with every English id
// and its placeholders.
TEST(EveryCatalog, TranslationsMatchTheEnglishCatalog) {
  for (const auto& pkg : kPackages) {
    SCOPED_TRACE(pkg.name);
    auto catalogs = translate::ReadCatalogs(pkg.source);
    if (!catalogs) {
      ADD_FAILURE() << catalogs.error().text();
      continue;
    }
    EXPECT_EQ(translate::CheckTranslations(*catalogs), \"\");
  }
}
")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.tmp)
  zol_test(common_translate_catalogs_test SOURCES ${out} DEPS common_translate ${targets})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _zol_catalogs_test)
