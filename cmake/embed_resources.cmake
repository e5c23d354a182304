# Build-time step of zol_embed_resources: writes assets.cpp and assets.h.
string(REPLACE "|" ";" files "${FILES}")
get_filename_component(out_dir "${OUT_CPP}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}/gz")
set(body "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME)
  set(gz "${out_dir}/gz/${name}.gz")
  file(ARCHIVE_CREATE OUTPUT "${gz}" PATHS "${f}" FORMAT raw COMPRESSION GZip)
  file(READ "${gz}" hex HEX)
  file(SIZE "${gz}" gz_size)
  file(TIMESTAMP "${f}" mtime "%s" UTC)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  " bytes "${bytes}")
  string(APPEND body "const unsigned char kData${i}[] = {\n  ${bytes}\n};\n")
  string(APPEND table "    {\"${PREFIX}/${name}\", kData${i}, ${gz_size}, 0644, ${mtime}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(REPLACE "::" "_" guard "${NAMESPACE}")
file(WRITE "${OUT_H}.tmp" "// Generated from ${REL}/*.properties; do not edit.
#pragma once
#include <span>
#include \"common/core/embedded.h\"
namespace ${NAMESPACE} {
// The embedded files of this package, gzip-compressed.
std::span<const core::EmbeddedFile> EmbeddedFiles();
}  // namespace ${NAMESPACE}
")
file(WRITE "${OUT_CPP}.tmp" "// Generated from ${REL}/*.properties; do not edit.
#include \"${REL}/assets.h\"
namespace ${NAMESPACE} {
namespace {
${body}
const core::EmbeddedFile kFiles[] = {
${table}    {nullptr, nullptr, 0, 0, 0}};
}  // namespace
std::span<const core::EmbeddedFile> EmbeddedFiles() { return {kFiles, ${i}}; }
}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUT_H}.tmp" "${OUT_H}" ONLY_IF_DIFFERENT)
file(COPY_FILE "${OUT_CPP}.tmp" "${OUT_CPP}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT_H}.tmp" "${OUT_CPP}.tmp")
