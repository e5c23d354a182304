// oa-run FILE [WORD ...]: compiles and runs FILE with the words as its
// arguments; a script error goes to standard error with exit status 2.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/oa_conformance/oa_run.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: oa-run FILE [WORD ...]\n", stderr);
    return 2;
  }
  std::vector<std::string> words(argv + 2, argv + argc);
  oa::LStateHandle L = oatest::NewScriptState();
  if (auto err = oatest::RunScriptFile(*L, argv[1], words)) {
    std::fflush(stdout);
    std::string text = *err;
    if (text.empty() || text.back() != '\n') text += '\n';
    std::fputs(text.c_str(), stderr);
    return 2;
  }
  std::fflush(stdout);
  return 0;
}
