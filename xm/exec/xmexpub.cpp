#include "xm/exec/xmexpub.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "xm/exec/xmrunctx.h"
#include "xm/exec/xmtaskpub.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"

namespace xm {

bool isSharedRunType(std::string_view runType) {
  return runType == "periodic_shared" || runType == "periodic_aligned_shared";
}

std::string publisherKey(std::string_view type, std::string_view args) {
  std::string key;
  key.reserve(type.size() + args.size());
  for (std::string_view part : {type, args})
    for (char ch : part)
      if (ch != ' ') key += ch;
  return key;
}

SharedPublishers::SharedPublishers(Txmanager& m, PayloadPublisher publish) : m_(m) {
  if (publish)
    publish_ = [publish = std::move(publish)](TaskInfo& t, std::string_view payload, std::string&) {
      return publish(t, payload);
    };
  else
    publish_ = [](TaskInfo& t, std::string_view payload, std::string& reason) {
      return taskPublishEvents(t, payload, &reason);
    };
  m_.pubMap.clear();
  try {
    assignAll();
  } catch (...) {
    // Workers already started wait for requests: stop them before the
    // owner joins them.
    shutDown();
    throw;
  }
}

void SharedPublishers::assignAll() {
  for (std::size_t i = 0; i < m_.Tasks.size(); ++i) {
    TaskInfo& t = m_.Tasks[i];
    TaskInfoEx a = taskAttributes(t);
    if (!isSharedRunType(a.TaskRunType)) continue;
    core::Chan<TPubTaskData> q = assign(a.Publisher, a.PublishParm);
    setTaskPubChan(t, q);
    {
      std::unique_lock lk(xmTiMutex);
      t.indPubCompleteChan = core::Chan<TPubComplete>(1);
    }
    lgd("taskAssignedPublisherChannel", "name", a.TaskName, "iid", static_cast<std::int64_t>(i), "publisher",
        a.Publisher, "publishparm", a.PublishParm);
  }
}

SharedPublishers::~SharedPublishers() { shutDown(); }

core::Chan<TPubTaskData> SharedPublishers::assign(const std::string& type, const std::string& args) {
  const std::string key = publisherKey(type, args);
  lgd("publisherChannelRequested", "pubtype", type, "parm", args);
  if (auto it = m_.pubMap.find(key); it != m_.pubMap.end()) return it->second;
  core::Chan<TPubTaskData> q(0);
  auto entry = m_.pubMap.emplace(key, q).first;
  lgd("publisherChannelAllocated", "pubtype", key);
  try {
    threads_.Start("publisher " + key, [this, q](const StopSignal&) { serve(q); });
  } catch (...) {
    m_.pubMap.erase(entry);  // no worker would take its shutdown
    throw;
  }
  return q;
}

void SharedPublishers::shutDown() {
  if (down_) return;
  down_ = true;
  // Each send waits until its worker is between requests, so the requests
  // queued before it are served first.
  TPubTaskData shutdown;
  shutdown.cmd = "shutdown";
  for (auto& [key, q] : m_.pubMap) q.Send(shutdown);
  threads_.JoinAll();
  for (auto& [key, q] : m_.pubMap) q.Close();
  m_.pubMap.clear();
}

void SharedPublishers::serve(core::Chan<TPubTaskData> queue) {
  for (;;) {
    std::optional<TPubTaskData> r = queue.Recv();
    if (!r || r->cmd == "shutdown") {
      lgd("taskPublisherShutdown", "cmd", r ? r->cmd : std::string("shutdown"));
      return;
    }
    if (r->cmd != "publish" || r->task == nullptr || r->payload == nullptr) continue;
    TaskInfo& t = *r->task;
    std::string name;
    core::Chan<TPubComplete> done;
    {
      std::shared_lock lk(xmTiMutex);
      name = t.TaskName;
      done = t.indPubCompleteChan;
    }
    lgd("taskPublishEvent", "cmd", r->cmd, "task", name);
    const auto start = std::chrono::steady_clock::now();
    TPubComplete answer;
    answer.volPub = static_cast<std::int64_t>(r->payload->size());
    try {
      answer.errorCnt = publish_(t, *r->payload, answer.error);
    } catch (const std::exception& e) {
      // The run waits for this answer: a fault fails the payload, the
      // worker goes on.
      lge("taskFailure", "tid", getTaskNumber(t), "name", name, "error", std::string(e.what()));
      writeStackTrace();
      answer.errorCnt = 1;
      answer.error = e.what();
    }
    if (answer.errorCnt != 0 && answer.error.empty()) answer.error = "publishing failed";
    answer.pubTime = std::chrono::duration_cast<core::Duration>(std::chrono::steady_clock::now() - start);
    done.Send(answer);
  }
}

std::optional<TPubComplete> publishShared(TaskInfo& t, std::string& payload) {
  TPubTaskData request;
  request.cmd = "publish";
  request.task = &t;
  request.payload = &payload;
  core::Chan<TPubTaskData> q;
  core::Chan<TPubComplete> done;
  {
    std::shared_lock lk(xmTiMutex);
    request.pubtype = t.Publisher;
    request.parm = t.PublishParm;
    q = t.indPubChan;
    done = t.indPubCompleteChan;
  }
  // A worker lives until the runs of its cycle are joined, so the send
  // ends: taken, or refused by the closed queue of an ended worker.
  if (!q.valid() || !done.valid() || !q.Send(std::move(request))) return std::nullopt;
  // Taken: the worker reads the payload until it answers.
  return done.Recv();
}

}  // namespace xm
