// The shared publisher workers: the output of the tasks whose run type is
// "periodic_shared" or "periodic_aligned_shared" is published inside the
// agent, by one long-lived thread per distinct publisher setting (the
// publisher key: the task's publisherType followed by its publisherArgs,
// every blank removed). Tasks of one setting publish one after another;
// tasks of different settings at the same time.
//
// The scheduler holds the workers for one scheduling cycle:
//
//   SharedPublishers workers(m);   // a worker per key of the shared tasks
//   ...passes...                   // runs call publishShared
//   // the run workers joined, then workers.shutDown() (or the destructor)
//
// A run hands its output to its task's worker and waits for the answer:
//
//   std::optional<TPubComplete> a = publishShared(t, output);
//
// The request queue of a worker is unbuffered (a run waits in its send
// while the worker publishes for another task); a task's answer queue holds
// one answer, so a worker never waits on a run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/channel.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmtask.h"
#include "xm/os/xmthreads.h"

namespace xm {

// The run types served by the shared publisher workers.
bool isSharedRunType(std::string_view runType);

// The publisher key of a setting: type and arguments joined, every space
// removed (tabs stay).
std::string publisherKey(std::string_view type, std::string_view args);

// How a worker publishes one payload for a task: 0 when all of it was
// published, 1 when it stopped at an error (taskPublishEvents; tests give
// their own).
using PayloadPublisher = std::function<std::int64_t(TaskInfo&, std::string_view payload)>;

class SharedPublishers {
 public:
  // Starts the workers: assigns every task of a shared run type, in list
  // order, the request queue of its key's worker (starting the worker for a
  // new key) and an answer queue of its own. The worker table is the
  // manager's pubMap, made empty first.
  explicit SharedPublishers(Txmanager& m, PayloadPublisher publish = nullptr);
  // shutDown.
  ~SharedPublishers();
  SharedPublishers(const SharedPublishers&) = delete;
  SharedPublishers& operator=(const SharedPublishers&) = delete;

  // The request queue of the key's worker, started when the key is new.
  core::Chan<TPubTaskData> assign(const std::string& type, const std::string& args);

  // Sends every worker a shutdown request, which each takes once the
  // publish it is doing (and the requests queued before) are done, joins
  // them, closes their queues (a late send fails instead of waiting) and
  // empties the worker table. Later calls do nothing.
  void shutDown();

 private:
  void assignAll();                            // the shared tasks, in list order
  void serve(core::Chan<TPubTaskData> queue);  // the body of one worker

  // A publisher that also tells why a payload failed.
  using ReasonPublisher = std::function<std::int64_t(TaskInfo&, std::string_view payload, std::string& reason)>;

  Txmanager& m_;
  ReasonPublisher publish_;
  Threads threads_;
  bool down_ = false;
};

// The publish step of a shared run: sends one "publish" request for the
// payload on the task's request queue, waiting while the worker serves
// other tasks of its key, and returns the answer. The worker reads the
// payload in place: it must not be touched until the answer came, which is
// always waited for once the request was taken. Nothing when the task has
// no queue of a live worker (it came to a shared run type after the
// cycle's start, or kept the queue of an ended cycle): the caller then
// publishes by itself.
std::optional<TPubComplete> publishShared(TaskInfo& t, std::string& payload);

}  // namespace xm
