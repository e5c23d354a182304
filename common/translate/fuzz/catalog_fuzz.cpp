// Feeds arbitrary bytes to the catalog reader and the message templates.
#include <cstddef>
#include <cstdint>

#include "common/translate/fuzz/catalog_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  translate::fuzz::CatalogOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
