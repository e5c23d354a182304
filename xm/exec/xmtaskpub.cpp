#include "xm/exec/xmtaskpub.h"

#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <string>

#include "eventpub/pipeline.h"
#include "eventpub/publishers.h"
#include "xm/exec/xmpubinfo.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"

namespace xm {

namespace {

// Who the records of one publish are about, and where the first failure's
// text goes (when the caller asked for it).
struct Who {
  std::int64_t tid;
  std::string name;
  std::string* reason = nullptr;
  void failed(const std::string& text) const {
    if (reason != nullptr && reason->empty()) *reason = text;
  }
};

// The records of building the set.
class SetLog final : public eventpub::SetObserver {
 public:
  SetLog(const Who& w, const xp::TPubParm& p) : w_(w), p_(p) {}
  void Loading() override { lgd("taskLoadPublishers", "tid", w_.tid, "name", w_.name); }
  void ConfiguringAMQP(const std::string& payloadType, const std::string& exchange) override {
    lgi(8, "taskAmqpPublisherInit", "tid", w_.tid, "name", w_.name, "payloadType", payloadType, "exchange", exchange);
  }
  void Adding(eventpub::Sink s) override {
    switch (s) {
      case eventpub::Sink::kConsole: lgd("taskAddFilePublisher", "tid", w_.tid, "name", w_.name, "fn", p_.Fname); break;
      case eventpub::Sink::kHTTP: lgd("taskAddHttpPublisher", "tid", w_.tid, "name", w_.name); break;
      case eventpub::Sink::kAMQP: lgd("taskAddAmqpPublisher", "tid", w_.tid, "name", w_.name); break;
    }
  }
  void Failed(eventpub::Failure f, const core::Error& err) override {
    const std::string e = err.text();
    w_.failed(e.empty() ? "no broker found" : e);
    switch (f) {
      // Values written nowhere would be counted as published: a file that
      // cannot be opened fails the payload like any other publisher.
      case eventpub::Failure::kFile: lge("taskFilePublisherInitError", "tid", w_.tid, "name", w_.name, "error", e); break;
      case eventpub::Failure::kHTTPURL: lge("httpPublisherInitError", "error", e); break;
      case eventpub::Failure::kHTTPClient: lge("taskHttpPublisherInitError", "tid", w_.tid, "name", w_.name, "error", e); break;
      case eventpub::Failure::kBrokerLookup:
        lge("taskRabbitMQServerNotFoundError", "tid", w_.tid, "name", w_.name, "error", e);
        break;
      case eventpub::Failure::kNoBroker: lge("taskRabbitMQServerNotFound", "tid", w_.tid, "name", w_.name); break;
      case eventpub::Failure::kAMQP: lge("taskAmqpPublisherInitError", "tid", w_.tid, "name", w_.name, "error", e); break;
    }
  }

 private:
  const Who& w_;
  const xp::TPubParm& p_;
};

// The records and counts of the values.
class RunLog final : public eventpub::Observer {
 public:
  RunLog(const Who& w, TaskInfo& t) : w_(w), t_(t) {}
  void Failed(eventpub::Stage stage, const core::Error& err) override {
    const std::string e = err.text();
    w_.failed(e);
    switch (stage) {
      case eventpub::Stage::kRead: lge("taskEventReadError", "tid", w_.tid, "name", w_.name, "error", e); break;
      case eventpub::Stage::kEvent: lge("taskGetEventError", "tid", w_.tid, "name", w_.name, "error", e); break;
      case eventpub::Stage::kPublish: lge("taskPublishFailed", "tid", w_.tid, "name", w_.name, "error", e); break;
    }
  }
  void Published(const event::ZOLEvent&) override {
    auto lk = t_.lockRun();
    ++t_.PubSuccesses;
  }

 private:
  const Who& w_;
  TaskInfo& t_;
};

std::int64_t failedPayload(TaskInfo& t) {
  auto lk = t.lockRun();
  ++t.PubErrors;
  return 1;
}

}  // namespace

core::Result<std::size_t> ViewSource::Read(char* buf, std::size_t n) {
  const std::size_t k = std::min(n, text_.size());
  std::memcpy(buf, text_.data(), k);
  text_.remove_prefix(k);
  return k;
}

std::int64_t taskPublishEvents(TaskInfo& t, std::string_view payload, std::string* reason) {
  ViewSource in(payload);
  return taskPublishEvents(t, in, reason);
}

std::int64_t taskPublishEvents(TaskInfo& t, core::ByteSource& in, std::string* reason) {
  Who w{getTaskNumber(t), "", reason};
  {
    std::shared_lock lk(xmTiMutex);
    w.name = t.TaskName;
  }
  if (auto parsed = parsePubParm(t); !parsed) {
    lge("taskEventReadError", "tid", w.tid, "name", w.name, "error", parsed.error().text());
    w.failed(parsed.error().text());
    return failedPayload(t);
  }
  xp::TPubParm p;
  {
    auto lk = t.lockRun();
    p = t.pubParm;
  }

  eventpub::SetSpec spec;
  if (p.File) {
    spec.console = true;
    spec.file = p.Fname;
  }
  if (p.Http) spec.httpURL = p.Url;
  // A bearer token only where the options ask for one.
  spec.oauth = p.Secured;
  if (p.Amqp) spec.exchange = p.Exchange;
  spec.payloadType = p.PayloadType;
  // A set without a destination would take every value, send none and
  // report them published.
  if (!spec.console && !spec.httpURL && spec.exchange.empty()) {
    lge("taskPublisherNoDestination", "tid", w.tid, "name", w.name);
    w.failed("no destination");
    return failedPayload(t);
  }

  SetLog setLog(w, p);
  auto set = eventpub::BuildPublisherSet(spec, &setLog);
  if (!set) {
    w.failed(set.error().text());
    return failedPayload(t);
  }

  RunLog runLog(w, t);
  eventpub::Options o;
  o.form = eventpub::Form::kInProcess;
  o.payloadType = p.PayloadType;
  o.events = p.Events;
  eventpub::Outcome r = eventpub::Publish(in, (*set)->publisher(), o, &runLog);
  (void)(*set)->Shutdown();
  if (r.stoppedBy) return failedPayload(t);
  lgd("taskPublishFinished", "tid", w.tid, "name", w.name, "successes", r.counts.successes, "errors", 0);
  return 0;
}

}  // namespace xm
