// Compiles and lists whatever parses: a compile error is fine, a crash, a
// sanitizer report or an exit is not, and neither is compiled code that
// the instruction loop could not run unchecked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oa/comp/oacomp.h"
#include "oa/comp/oaicode.h"
#include "oa/oap/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  oa::oap::ParseResult parsed = oa::oap::ParseText(in, "fuzz");
  if (!parsed) return 0;
  oa::Heap heap;
  oa::CompileResult r = oa::Compile(heap, parsed.Stmts(), "fuzz");
  if (r) {
    (void)oa::String(*r.Proto());
    if (!oa::AllSound(*r.Proto())) std::abort();
  } else {
    (void)r.error().Text();
  }
  return 0;
}
