/*
 * Builds the JSON text by appending one fixed-shape object per task between a constant header and
 * footer.
 */
#include "testing/tasklist_testenv.h"

#include <cstdio>

namespace ztest {

std::string LargeTaskListJSON(int tasks) {
  std::string out = R"({"resourceType":"taskmanager","managerName":"ops-agent","version":"1","servType":"cluster",)"
                    R"("initRole":"ETL","initImportCount":1,"port":7081,"commonHostName":"localhost","tasks":[)";
  for (int i = 1; i <= tasks; ++i) {
    char name[32];
    // Padding is to six digits, so 1 gives Task000001; a longer number just widens the name and
    // still fits the buffer.
    std::snprintf(name, sizeof name, "Task%06d", i);
    // The comma goes before each task but the first, so zero tasks leave a valid empty array.
    if (i > 1) out += ',';
    out += R"({"version":1,"taskName":")";
    out += name;
    out += R"(","description":"Generated task for load tests","hostType":"any","runType":"periodic",)"
           R"("frequency":"5m0s","maxRunTime":"30s","timeOutAction":"restart","errorAction":"cancel",)"
           R"("command":"echo )";
    out += name;
    out += R"(","commandType":"exe","publisherType":"none","publisherCommand":"","publisherArgs":""})";
  }
  out += "]}\n";
  return out;
}

}  // namespace ztest
