// The start-up wait for Consul and the message broker.
//
// A program that cannot work without both calls WaitForConsulRabbit: it
// retries with a growing pause (5 s at first, 300 s in the end) until Consul
// answers and a broker connection can be opened, or gives up with ErrTimeout
// once the maximum wait has passed. The call blocks the calling thread and
// starts no threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/core/duration.h"
#include "common/core/result.h"
#include "common/core/timefmt.h"
#include "common/consul/consul.h"

namespace logging {
class Logger;
}

namespace service {

// "operation timed out" in the locale in force at its first use; the wait
// returns this very error (compare with Is()).
const core::Error& ErrTimeout();

// The pause after failed attempt `n` (counted from 0): 5 s for 0 and 1,
// 10 s for 2 and 3, 15 s for 4 to 7, 30 s for 8 to 11, 60 s for 12 to 15,
// 300 s afterwards.
core::Duration PauseAfter(int attempt);

// No error once Consul and the broker are both available, or when
// KIV_DISABLE_DEPENDENCY_CHECK is non-empty; ErrTimeout when more than the
// maximum wait has passed at the start of an attempt. A maximum of 0 or
// below waits for ever; one under 5 s counts as 5 s.
core::Result<void> WaitForConsulRabbit(core::Duration maxWait);

// Reads an environment variable ("" when unset).
using EnvLookup = std::function<std::string(const char*)>;

// What an operator needs after a failed Consul check: the address asked and
// where it came from and, without a client token, the sources that gave
// none.
std::string ConsulLookupFacts(const consul::Settings& s, const EnvLookup& env);

// Where the broker URI comes from, for a failed broker check: the Consul
// keys of its credentials and the variable that replaces them. Empty when
// the URI came from KIV_AMQP_URI.
std::string BrokerLookupFacts(const core::Error& err, const EnvLookup& env);

// What the wait uses, replaceable for tests.
struct WaitDeps {
  std::function<core::Result<bool>()> consulAvailable;  // default: consul::Available
  std::function<core::Result<bool>()> brokerAvailable;  // default: rabbitmq::Available
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<core::Time()> wallNow;                   // for the "next attempt at" line
  std::function<void(core::Duration)> sleep;
  logging::Logger* logger = nullptr;                     // default: logging::Default()
  // The record logged after each warning; default: the Lookup facts above
  // from the current settings and environment.
  std::function<std::string(const core::Error&)> consulFacts;
  std::function<std::string(const core::Error&)> brokerFacts;
};

// WaitForConsulRabbit with the given dependencies; members left empty take
// their defaults.
core::Result<void> WaitForConsulRabbitWith(core::Duration maxWait, const WaitDeps& deps);

}  // namespace service
