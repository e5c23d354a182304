// The per-thread caches of the event library are the core ones.
#pragma once

#include "common/core/threadcache.h"

namespace event {
using core::ThreadCached;
}  // namespace event
