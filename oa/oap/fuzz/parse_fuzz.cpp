// Feeds arbitrary bytes to the scanner (token by token) and to the parser,
// and dumps what parses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oa/oaa/dump.h"
#include "oa/oap/parser.h"
#include "oa/oap/scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  {
    core::TextSource text{std::string(in)};
    core::BufReader buf(text);
    oa::oap::Scanner sc(buf, "fuzz");
    oa::oap::Token tok;
    bool flag = false;
    while (!sc.Scan(tok, flag) && tok.Type != oa::oap::kEndOfInput) (void)tok.String();
  }
  oa::oap::ParseResult r = oa::oap::ParseText(in, "fuzz");
  if (r) {
    (void)oa::oaa::Dump(r.Stmts());
  } else {
    (void)r.error().Text();
  }
  return 0;
}
