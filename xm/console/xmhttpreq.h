// The console's task pages: the task list in its six views, the pages of
// one task (display, edit and the four actions), the add page, and the
// receivers of the edit and add forms.
#pragma once

#include <string>

#include "xm/console/xmhttputil.h"

namespace xm {

// "/ui list <view>".
void listTasks(PageCtx& c);
// "/ui <verb> <name>": display, edit, kill, enable, disable, quiesce.
void verbTask(PageCtx& c, const std::string& verb, const std::string& name);
// "/ui add".
void displayAdd(PageCtx& c);
// The "/tasksave" and "/taskadd" routes.
void uTaskSave(PageCtx& c);
void uTaskAdd(PageCtx& c);

// Whether the verb hands a command to the scheduler.
bool isActionVerb(const std::string& verb);

}  // namespace xm
