// /fwd: the JSON values of the body published as events on one of the
// suite's exchanges.
#include "rc/rcserver.h"

#include <memory>

#include "common/core/json.h"
#include "common/event/event.h"
#include "common/event/parse/parse.h"
#include "common/event/publisher/publisher.h"
#include "common/event/rabbitmq/rabbitmq.h"
#include "xl/xllogr.h"

namespace rc {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool endsScalar(char c) {
  return isSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

// Just past the JSON value that starts at `pos` (not white space), or the end
// of the text when the value is cut off. Only the extent is found here; the
// bounded reader checks the value itself.
std::size_t valueEnd(std::string_view s, std::size_t pos) {
  const char c = s[pos];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = pos; i < s.size(); ++i) {
      const char ch = s[i];
      if (inString) {
        if (ch == '\\') ++i;
        else if (ch == '"') inString = false;
      } else if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return s.size();
  }
  if (c == '"') {
    for (std::size_t i = pos + 1; i < s.size(); ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return i + 1;
    }
    return s.size();
  }
  std::size_t i = pos;
  while (i < s.size() && !endsScalar(s[i])) ++i;
  return i == pos ? pos + 1 : i;  // a stray delimiter is a value of its own, which the reader refuses
}

}  // namespace

core::Result<event::ZOLEvent> getEvent(const std::string& type, const std::string& bytes) {
  auto payload = event::parse::Payload(type, bytes);
  if (!payload) return core::Error::New("parse payload failed: " + payload.error().text());
  auto e = event::NewEvent(*payload);
  if (!e) return core::Error::New("new event failed: " + e.error().text());
  return e;
}

core::Result<std::optional<std::string>> nextEvent(std::string_view body, std::size_t& pos) {
  while (pos < body.size() && isSpace(body[pos])) ++pos;
  if (pos >= body.size()) return std::optional<std::string>();
  const std::size_t end = valueEnd(body, pos);
  auto value = core::ParseJson(body.substr(pos, end - pos));
  if (!value) return value.error();
  pos = end;
  auto text = core::JsonText(*value);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

void LiveDrop::uForward(const Request& r, Reply& w) {
  const std::string stamp = stampNow();
  (void)readBody(r);  // after a failed read the values read so far still go
  const std::string exchange = r.Param("exchange");
  std::string type = r.Param("type");
  const std::string tableType(event::parse::ExchangePayloadType(exchange));
  if (!exchange.empty() && !type.empty()) {
    if (!tableType.empty() && tableType != type) {
      xl::Lgw("eventsIncompatibleWithExchange", "payloadType", type, "exchange", exchange, "eventType", tableType);
    }
  } else if (!exchange.empty()) {
    type = tableType;
    if (tableType.empty()) xl::Lgw("unrecognizedExchange", "exchange", exchange);
  } else if (type.empty()) {
    xl::Lgw("missingPayloadType");
  }
  if (exchange.empty()) {
    stats_.Error();
    xl::Lge("missingExchangeName");
  } else if (tableType.empty()) {
    // Only the suite's own exchanges: a client must not reach any other.
    stats_.Error();
    xl::Lge("exchangeNotAllowed", "exchange", exchange);
  } else if (publishEvents(exchange, type, r.body) == 0) {
    stats_.Success(Kind::amqp, r.body.size());
    xl::Lgi("forwardedBytes", "cnt", r.body.size(), "exchange", exchange);
  } else {
    stats_.Error(Kind::amqp);
  }
  confirm(stamp, w);
}

int LiveDrop::publishEvents(const std::string& exchange, const std::string& type, const std::string& body) {
  xl::Lgd("loadPublishers");
  auto publishers = event::publisher::NewMultiPublisher();
  xl::Lgi("amqpPublisherInit", "exchange", exchange);
  core::Error loadError;
  if (auto uri = event::rabbitmq::DefaultURI(); !uri) {
    loadError = uri.error();
    xl::Lge("rabbitMQServerNotFoundError", "error", loadError);
  } else {
    xl::Lgd("addAmqpPublisher");
    if (auto amqp = event::publisher::NewAMQP(exchange); !amqp) {
      loadError = amqp.error();
      xl::Lge("amqpPublisherInitError", "error", loadError);
    } else {
      publishers->AddPublisher("amqp", std::shared_ptr<event::publisher::Publisher>(std::move(*amqp)));
    }
  }
  int result = 0;
  std::uint64_t successes = 0;
  if (loadError) {
    xl::Lge("amqpPublisherFailedToLoad", "error", loadError);
    result = 1;
    xl::Lgd("publishFinished", "successes", successes, "errors", 0);
  } else {
    std::size_t pos = 0;
    for (;;) {
      auto next = nextEvent(body, pos);
      if (!next) {
        xl::Lge("eventReadError", "error", next.error());
        result = 1;
        break;
      }
      if (!*next) {
        xl::Lgd("publishFinished", "successes", successes, "errors", 0);
        break;
      }
      auto e = getEvent(type, **next);
      if (!e) {
        xl::Lge("getEventError", "error", e.error());
        result = 1;
        break;
      }
      if (auto published = publishers->Publish(&*e); !published) {
        xl::Lge("publishFailed", "error", published.error());
        result = 1;
        break;
      }
      ++successes;
    }
  }
  // The connection made for this request goes with it.
  (void)publishers->Shutdown();
  return result;
}

}  // namespace rc
