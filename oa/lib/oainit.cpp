#include "oa/lib/oainit.h"

#include <vector>

#include "oa/lib/oalibbase.h"
#include "oa/lib/oalibchan.h"
#include "oa/lib/oalibcortn.h"
#include "oa/lib/oalibdbg.h"
#include "oa/lib/oalibio.h"
#include "oa/lib/oalibkiv.h"
#include "oa/lib/oalibmath.h"
#include "oa/lib/oalibos.h"
#include "oa/lib/oalibpkg.h"
#include "oa/lib/oalibstr.h"
#include "oa/lib/oalibtab.h"

namespace oa {

LibProcs baseFuncs() {
  // The families of the flat global namespace.
  static const std::vector<LibProc> rows = [] {
    std::vector<LibProc> all;
    for (const LibProcs family : {baseLibProcs(), moduleLibProcs(), debugLibProcs(), mathLibProcs(), listLibProcs(),
                                  stringLibProcs(), osLibProcs(), kivLibProcs()}) {
      all.insert(all.end(), family.begin(), family.end());
    }
    return all;
  }();
  return rows;
}

std::span<const oaLib> oaLibs() {
  // The fixed order of opening: "package" (package loading) comes first,
  // then the base library, then "i" (io), "c" (channels) and "g"
  // (coroutines).
  static constexpr oaLib kLibs[] = {
      {"package", OpenPackage},
      {"", OpenBase},
      {"i", OpenIo},
      {"c", OpenChannel},
      {"g", OpenCoroutine},
  };
  return kLibs;
}

std::span<const stdFile> stdFiles() {
  // The streams are known only once the process runs.
  static const stdFile kFiles[] = {
      {"stdout", stdout, true, false},
      {"stdin", stdin, false, true},
      {"stderr", stderr, true, false},
  };
  return kFiles;
}

void OpenLibs(LState& L) {
  for (const oaLib& lib : oaLibs()) {
    Push(L, LValue(NewProc(L, lib.libFunc)));
    Push(L, NewString(L, lib.libName));
    L.Call(1, 0);
  }
}

LStateHandle NewState(const Options* opts) {
  LStateHandle L = newLState(opts);
  if (!L->Options.SkipOpenLibs) OpenLibs(*L);
  return L;
}

}  // namespace oa
