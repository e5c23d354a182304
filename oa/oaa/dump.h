// The syntax-tree dump: a statement list as indented text, one node or
// field per line, for people.
#pragma once

#include <string>

#include "oa/oaa/tree.h"

namespace oa::oaa {

// The list at level 0 with an indent unit of three blanks. Records show as
// "- Node$<name>" followed by their fields in declaration order; absent
// values as "<nil>", empty lists and records without fields as "<empty>";
// a record whose only field is plain (a name or literal) takes one line.
// Line numbers never appear. Lines are joined by one line break, with none
// after the last. Runs in constant stack whatever the tree's depth.
std::string Dump(const StmtList& stmts);

}  // namespace oa::oaa
