// Feeds arbitrary status subtrees of a data mart to the ETL step judgement.
#include <cstddef>
#include <cstdint>

#include "validate/fuzz/etl_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)validate::fuzz::RunEtlInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
