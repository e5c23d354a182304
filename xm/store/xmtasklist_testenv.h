// Test fixtures of the task-list stores: a small two-task list and a
// comparison of two lists attribute by attribute.
#pragma once

#include <memory>
#include <string>

#include "xm/model/xmmanager.h"

namespace xm::testenv {

// A manager with a fixed header and two tasks: "cpu" with every attribute
// set (a description holding <, & and >) and "flush" with only the ones
// every task has.
std::unique_ptr<Txmanager> twoTaskList();

// The 17 attributes of every task, one "task/attribute=value" line each.
std::string taskLines(const Txmanager& m);

// Restores the option record's fields that the store tests change.
class OptionsGuard {
 public:
  OptionsGuard();
  ~OptionsGuard();

 private:
  std::string spoolpath_, name_, role_, servtype_;
};

}  // namespace xm::testenv
