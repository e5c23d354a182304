// Text renderings of events, raw event bytes, and log, metric, ledger and
// notification payloads, each a formatter object registered under a short
// name in one registry per kind of input. This header gathers every kind;
// a file that needs one kind includes that kind's header (eventformat.h,
// logformat.h, metricformat.h, ledgerformat.h, notificationformat.h).
#pragma once

#include "common/event/format/eventformat.h"
#include "common/event/format/formatter.h"
#include "common/event/format/ledgerformat.h"
#include "common/event/format/logformat.h"
#include "common/event/format/metricformat.h"
#include "common/event/format/notificationformat.h"
