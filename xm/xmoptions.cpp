#include "xm/xmoptions.h"

namespace xm {

TxmOptions u;

}  // namespace xm
