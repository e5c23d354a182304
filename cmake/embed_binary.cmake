# Build-time step of zol_embed_binary: writes one source that defines
# std::string_view <NAMESPACE>::<SYMBOL>() holding the bytes of FILE.
file(READ "${FILE}" hex HEX)
file(SIZE "${FILE}" size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUT_CPP}.tmp" "// Generated from ${REL}; do not edit.
#include <string_view>
namespace ${NAMESPACE} {
namespace {
const unsigned char kData[] = {
  ${bytes}
};
}  // namespace
std::string_view ${SYMBOL}() { return {reinterpret_cast<const char*>(kData), ${size}}; }
}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUT_CPP}.tmp" "${OUT_CPP}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT_CPP}.tmp")
