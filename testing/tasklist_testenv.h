// Large task lists for tests and benchmarks of the agent's Consul store.
#pragma once

#include <string>

namespace ztest {

// A JSON task list of `tasks` periodic tasks named Task000001, Task000002,
// ... that each run a short command; every task has all its attributes.
std::string LargeTaskListJSON(int tasks);

}  // namespace ztest
