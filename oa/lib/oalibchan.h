// The channel library "c": make and select, and the methods every chan
// has (receive, send, close). Channels carry values between states that
// run on different host threads of one group (see oa/api/oagroup.h);
// within one thread they serve as buffers. An operation that would have to
// wait when no other host thread could ever complete it raises an error
// instead of waiting for ever.
#pragma once

#include "oa/api/oalibaux.h"

namespace oa {

// The opener: registers the module list "c", makes the methods list the
// metalist of every chan, pushes the module list and returns 1.
int OpenChannel(LState& L);

}  // namespace oa
