// The validation library's registry: the eight tests, their selection by
// validation level in running order, and the library's message catalog.
//
// A program registers Catalogs() with its own at start-up and then calls
// Register(), so that the tests' names and descriptions are translated in
// the locale of start-up (a locale chosen later on the command line does not
// change them). The registry is read-only afterwards and may be read from
// any thread.
#pragma once

#include <functional>
#include <vector>

#include "common/core/result.h"
#include "common/translate/translate.h"
#include "validate/types.h"

namespace validate {

// The library's embedded catalogs.
translate::CatalogSource Catalogs();

// Builds the registry once; later calls do nothing. AllTests() builds it
// on first use when no one called Register().
core::Result<void> Register();

// Every registered test; the order carries no meaning.
const std::vector<Test>& AllTests();

// The tests whose level is at most n, by level and then order. Empty for n
// below 1.
std::vector<Test> TestsByLevel(int n);

// An ordering of tests: true when the first goes before the second.
using by = std::function<bool(const Test&, const Test&)>;

// Sorts the tests in place by the ordering.
void Sort(const by& order, std::vector<Test>& tests);

// Level ascending, then order ascending.
bool levelOrder(const Test& a, const Test& b);

}  // namespace validate
