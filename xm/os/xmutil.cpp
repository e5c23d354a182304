#include "xm/os/xmutil.h"

#include "xm/options/xmoptions.h"

namespace xm {

void ctlSleep(core::Duration d, const core::WakeChan& wake) {
  if (u.Xnowait) return;
  wake.Sleep(d);
}

void ctlWake(const core::WakeChan& wake) {
  if (wake.valid()) wake.Wake();
}

}  // namespace xm
