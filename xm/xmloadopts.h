// The two agent options the task-list stores read: -Xhost (owner host of a
// saved list) and -force (rewrite the owner header of a Consul list). They
// are read from the option record when it has them, else they take their
// defaults ("" and false).
#pragma once

#include <string>
#include <type_traits>

#include "xm/xmoptions.h"

namespace xm::storeopts {

template <typename O>
std::string xhostOf(const O& o) {
  if constexpr (requires { o.Xhost; }) return std::string(o.Xhost);
  else return std::string();
}

template <typename O>
bool forceOf(const O& o) {
  if constexpr (requires { o.force; }) return static_cast<bool>(o.force);
  else return false;
}

inline std::string xhost() { return xhostOf(u); }
inline bool force() { return forceOf(u); }

}  // namespace xm::storeopts
