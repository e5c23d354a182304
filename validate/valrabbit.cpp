// The broker exchanges test. Each exchange is checked with a passive
// declaration on a connection and channel of its own and no queue, so a run
// leaves nothing behind on the broker, and a missing exchange (which makes
// the broker close the channel) does not affect the next check.
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/core/error.h"
#include "common/event/rabbitmq/rabbitmq.h"
#include "validate/checks.h"

namespace validate {

using L = MessageLevel;

const std::vector<std::string> kExchanges = {"zol.application.topic", "zol.ledger", "zol.log", "zol.metric",
                                             "zol.notification"};

namespace {

constexpr std::chrono::milliseconds kPause{50};

// Asks the broker whether the durable topic exchange exists, creating
// nothing. The connection is closed before returning; a failure to close
// is handed back through `closeErr`.
core::Result<void> exchangeExists(const std::string& exchange, core::Error* closeErr) {
  auto conn = event::rabbitmq::DialDefault();
  if (!conn) return conn.error();
  core::Error err;
  if (auto channel = (*conn)->OpenChannel(); !channel) {
    err = core::Error::Context("channel setup failed", channel.error());
  } else if (auto declared = channel->DeclareExchange(exchange, {.passive = true}); !declared) {
    err = core::Error::Context("exchange setup failed", declared.error());
  }
  if (auto closed = (*conn)->Close(); !closed) *closeErr = closed.error();
  if (err) return err;
  return core::Ok();
}

}  // namespace

Result exchanges(const Config&) {
  Result r = Result::Of(exchangeTest());
  auto available = event::rabbitmq::Available();
  if (!available || !*available) {
    r.Message(L::error, "validate.rabbitNotAvailable", available.error());
    return r;
  }
  // Consumers made later in this process then only check their exchange.
  if (::setenv("KIV_AMQP_EXCHANGE_DECLARE_PASSIVE", "true", 1) != 0) {
    r.Message(L::error, "validate.setEnvironmentError", core::ErrnoText(errno));
  }
  checkExchanges(r, kExchanges);
  return r;
}

void checkExchanges(Result& r, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(kPause);
    const std::string& exchange = names[i];
    r.Verbose(L::info, 0, "validate.connectingExchange", exchange);
    core::Error closeErr;
    if (auto ok = exchangeExists(exchange, &closeErr); !ok) {
      r.Verbose(L::error, 1, "validate.failed");
      r.Message(L::error, "validate.exchangeFailed", exchange, ok.error());
    }
    // No catalog text: the id is the message.
    if (closeErr) r.Verbose(L::debug, 1, "AMQP shutdown failed", exchange, closeErr);
  }
}

}  // namespace validate
