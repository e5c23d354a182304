// The options of the task-list sub-commands and the run loop that the option
// record gains with the command line; read through these so the commands
// build against the record as it stands, with the options' defaults where a
// field is not there yet.
#pragma once

#include <string>

#include "xm/xmoptions.h"

namespace xm::cmdopts {

template <typename O>
std::string tasksOf(const O& o) {
  if constexpr (requires { o.tasks; }) return std::string(o.tasks);
  else return std::string();
}
template <typename O>
std::string otasksOf(const O& o) {
  if constexpr (requires { o.Xotasks; }) return std::string(o.Xotasks);
  else return std::string();
}
template <typename O>
std::string baseOf(const O& o) {
  if constexpr (requires { o.base; }) return std::string(o.base);
  else return std::string("config");
}
template <typename O>
bool forceOf(const O& o) {
  if constexpr (requires { o.force; }) return static_cast<bool>(o.force);
  else return false;
}
template <typename O>
bool listOf(const O& o) {
  if constexpr (requires { o.list; }) return static_cast<bool>(o.list);
  else return false;
}
template <typename O>
bool uiOf(const O& o) {
  if constexpr (requires { o.ui; }) return static_cast<bool>(o.ui);
  else return false;
}
template <typename O>
bool xcleanOf(const O& o) {
  if constexpr (requires { o.Xclean; }) return static_cast<bool>(o.Xclean);
  else return false;
}

inline std::string tasks() { return tasksOf(u); }
inline std::string otasks() { return otasksOf(u); }
inline std::string base() { return baseOf(u); }
inline bool force() { return forceOf(u); }
inline bool list() { return listOf(u); }
inline bool ui() { return uiOf(u); }
inline bool xclean() { return xcleanOf(u); }

}  // namespace xm::cmdopts
