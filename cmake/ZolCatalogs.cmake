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
endfunction()
