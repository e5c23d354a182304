// The XML form of a task list: root element `Txmanager`, elements named
// after the record fields, four blanks of indentation, no XML declaration
// and no line end after the last end tag.
#pragma once

#include <string>
#include <string_view>

#include "common/core/result.h"
#include "xm/model/xmmanager.h"

namespace xm {

std::string marshalManagerXML(const Txmanager& m);
// Takes the root element whatever its name, children by exact name (unknown
// ones passed over), one task per `Tasks` element; the task list starts
// empty. Does not map task names.
core::Result<void> unmarshalManagerXML(Txmanager& m, std::string_view text);

}  // namespace xm
