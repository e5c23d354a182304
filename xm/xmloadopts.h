// The -Xhost option (owner host of a saved list), read from the option
// record when it has the field, else its default "". The other options the
// stores read come through xmcmdopts.h.
#pragma once

#include <string>

#include "xm/xmcmdopts.h"
#include "xm/xmoptions.h"

namespace xm::storeopts {

template <typename O>
std::string xhostOf(const O& o) {
  if constexpr (requires { o.Xhost; }) return std::string(o.Xhost);
  else return std::string();
}

inline std::string xhost() { return xhostOf(u); }
inline bool force() { return cmdopts::force(); }

}  // namespace xm::storeopts
