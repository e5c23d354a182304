#include "common/service/wait/wait.h"

#include <cstdlib>
#include <thread>

#include "common/consul/consul.h"
#include "common/core/env.h"
#include "common/event/rabbitmq/rabbitmq.h"
#include "common/event/event.h"
#include "common/logging/logging.h"
#include "common/translate/translate.h"

namespace service {

namespace {

constexpr std::chrono::seconds kShortestLimit{5};

constexpr std::string_view kBrokerUserKey = "config/application/rabbitmq/username";
constexpr std::string_view kBrokerPasswordKey = "config/application/rabbitmq/password";

}  // namespace

std::string ConsulLookupFacts(const consul::Settings& s, const EnvLookup& env) {
  std::string host = s.Host.find(':') != std::string::npos ? "[" + s.Host + "]" : s.Host;
  std::string text = "Consul was looked for at " + s.Scheme + "://" + host + ":" + s.Port;
  if (std::string addr = env("CONSUL_HTTP_ADDR"); !addr.empty()) {
    text += " (CONSUL_HTTP_ADDR is " + addr + ")";
  } else if (!env("CONSUL_HOST").empty() || !env("CONSUL_PORT").empty()) {
    text += " (from CONSUL_HOST and CONSUL_PORT; CONSUL_HTTP_ADDR is not set)";
  } else {
    text += " (the default: CONSUL_HTTP_ADDR is not set)";
  }
  if (s.ClientToken.empty()) {
    text += "; no client token: CONSUL_TOKEN and CONSUL_HTTP_TOKEN are not set";
    if (s.TokenFile.empty()) {
      text += " and no token file is configured (CONSUL_TOKEN_FILE)";
    } else {
      text += " and the token file " + s.TokenFile + " gave none (missing, unreadable or empty)";
    }
  }
  return text;
}

std::string BrokerLookupFacts(const core::Error& err, const EnvLookup& env) {
  if (!env("KIV_AMQP_URI").empty()) return "";
  const std::string keys = std::string(kBrokerUserKey) + " and " + std::string(kBrokerPasswordKey);
  const std::string instead = "; KIV_AMQP_URI (amqp://user:password@host:port/) gives the broker URI instead";
  if (err.Is(consul::ErrKeyNotExist())) {
    return "The broker's user name and password are read from the Consul keys " + keys +
           ", and one of them does not exist" + instead;
  }
  return "The broker is found as the Consul service rabbitmq, its user name and password in the Consul keys " +
         keys + instead;
}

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
  const EnvLookup env = [](const char* name) { return core::Getenv(name); };
  if (!d.consulFacts) {
    d.consulFacts = [env](const core::Error&) { return ConsulLookupFacts(consul::CurrentSettings(), env); };
  }
  if (!d.brokerFacts) d.brokerFacts = [env](const core::Error& e) { return BrokerLookupFacts(e, env); };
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
        if (std::string facts = d.consulFacts(consulErr); !facts.empty()) log.Warn(facts);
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
        if (std::string facts = d.brokerFacts(brokerErr); !facts.empty()) log.Warn(facts);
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
