// The CONF (key=value) form of a task list. Keys are
// <name>/<header attribute> and <name>/zol.ops.task/<task>/<attribute>;
// values are escaped so that the properties syntax reads them back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "common/core/result.h"
#include "xm/store/xmcount.h"
#include "xm/model/xmmanager.h"

namespace xm {

// The whole file for the list; `fileName` is written into its comment head.
// Refused when a key would not read back as written: an agent name (-name)
// that does not begin with a letter, or a task name that is not one path
// element or holds characters a key cannot carry.
core::Result<std::string> MarshalConf(const Txmanager& m, std::string_view fileName);

// Replaces the task list and name map with the file's tasks and sets the
// header attributes it holds. Count: the file's size on success, the number
// of tasks added before the failure otherwise.
CountResult UnmarshalConf(Txmanager& m, std::string_view fileName);
// The same from the text of such a file.
CountResult UnmarshalConfText(Txmanager& m, std::string_view text);

// The 17 attribute names in the order of the CONF form and the Consul layout.
inline constexpr std::string_view kStoreAttrOrder[17] = {
    "taskName",      "description", "version",       "hostType",      "runType",          "commandType",
    "command",       "commandArgs", "workingDir",    "environment",   "frequency",        "maxRunTime",
    "timeOutAction", "errorAction", "publisherType", "publisherCommand", "publisherArgs"};

// The role set that the CONF and Consul readers admit tasks with.
inline constexpr std::string_view kStoreRoleSet = "IOT LOCAL ETL NUVA ALL TEST";

// The elements of a store key split at every "/".
std::vector<std::string_view> splitTaskKey(std::string_view key);
// A decimal integer with optional sign, or none.
std::optional<std::int64_t> storeDecimal(std::string_view text);
// A record's address for debug records ("<nil>" for none).
std::string storeAddress(const void* p);

// The owner host of a saved list: -Xhost when set, else this host's name.
std::string taskListOwnerHost();

// A value as the writer puts it after "=": "\", "=", ":", "#" and "!"
// escaped, blanks at either end escaped, and quoted when it would otherwise
// lose its quotes or other white space at its ends.
std::string confEscapeValue(std::string_view value);

}  // namespace xm
