#include "common/service/wait/wait.h"

#include <cstdlib>
#include <thread>

#include "common/consul/consul.h"
#include "common/event/rabbitmq/rabbitmq.h"
#include "common/event/event.h"
#include "common/logging/logging.h"
#include "common/translate/translate.h"

namespace service {

namespace {

constexpr std::chrono::seconds kShortestLimit{5};

}  // namespace

const core::Error& ErrTimeout() {
  static const core::Error e = [] {
    static constexpr std::string_view kId = "common.timeoutError";
    std::string text = translate::T(kId);
    // Without the shared catalogs (a bare test program) the id comes back.
    if (text == kId) text = "operation timed out";
    return core::Error::New(text);
  }();
  return e;
}

core::Duration PauseAfter(int attempt) {
  using std::chrono::seconds;
  if (attempt < 2) return seconds(5);
  if (attempt < 4) return seconds(10);
  if (attempt < 8) return seconds(15);
  if (attempt < 12) return seconds(30);
  if (attempt < 16) return seconds(60);
  return seconds(300);
}

core::Result<void> WaitForConsulRabbit(core::Duration maxWait) { return WaitForConsulRabbitWith(maxWait, {}); }

core::Result<void> WaitForConsulRabbitWith(core::Duration maxWait, const WaitDeps& given) {
  WaitDeps d = given;
  if (!d.consulAvailable) d.consulAvailable = [] { return consul::Available(); };
  if (!d.brokerAvailable) d.brokerAvailable = [] { return event::rabbitmq::Available(); };
  if (!d.now) d.now = [] { return std::chrono::steady_clock::now(); };
  if (!d.wallNow) d.wallNow = [] { return core::Time::Now(); };
  if (!d.sleep) d.sleep = [](core::Duration p) { std::this_thread::sleep_for(p); };
  logging::Logger& log = d.logger != nullptr ? *d.logger : logging::Default();

  const char* disabled = std::getenv("KIV_DISABLE_DEPENDENCY_CHECK");
  if (disabled != nullptr && *disabled != '\0') {
    log.Debug("Consul/Rabbit dependency check disabled. Skipping");
    return core::Ok();
  }
  log.Debugf("Checking availability of Consul and RabbitMQ (max wait is %v)", maxWait);

  const auto start = d.now();
  core::Duration limit = maxWait < core::Duration::zero() ? core::Duration::zero() : maxWait;
  if (limit > core::Duration::zero() && limit < kShortestLimit) limit = kShortestLimit;
  const bool limited = limit > core::Duration::zero();

  bool consulWarned = false;
  bool brokerWarned = false;
  // A failed check counts as a failure whatever it answered.
  auto check = [](const std::function<core::Result<bool>()>& f) -> core::Error {
    auto r = f();
    if (!r) return r.error();
    if (!*r) return core::Error::New("not available");
    return core::Error();
  };
  for (int n = 0;; ++n) {
    // The limit is tested only here, so the wait may end up to one pause
    // after it.
    if (limited && d.now() - start > limit) return ErrTimeout();
    core::Error consulErr = check(d.consulAvailable);
    if (consulErr) {
      if (!consulWarned || n % 3 == 0) {
        log.Warn("common.consulNotAvailable", consulErr.text());
        consulWarned = true;
      }
    } else {
      log.Debug("Consul is available");
      core::Error brokerErr = check(d.brokerAvailable);
      if (!brokerErr) {
        log.Debug("RabbitMQ is available");
        return core::Ok();
      }
      if (!brokerWarned || n % 3 == 0) {
        log.Warn("common.rabbitNotAvailable", brokerErr.text());
        brokerWarned = true;
      }
    }
    const core::Duration pause = PauseAfter(n);
    log.Debugf("Sleeping for %v. Next connection attempt at %v", pause,
               event::TimeStamp(d.wallNow().Add(pause)));
    d.sleep(pause);
  }
}

}  // namespace service
