#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/result.h"

namespace velanto::commands {

// Runs input commands one after another, in the order they were queued, on
// one thread of its own, so that a long typing request never holds the
// event-loop thread (and with it the person's cut). Whether a command may
// still send anything is decided stroke by stroke by the session guard,
// which the jobs consult themselves: the queue only keeps the order.
class InputQueue {
 public:
  using Job = std::function<Result<void>()>;
  using Done = std::function<void(Result<void>)>;

  // Commands waiting beyond this are refused rather than piled up.
  static constexpr std::size_t kMaxWaiting = 1000;

  InputQueue() = default;
  // Jobs still waiting are not run; their `done` gets `stopping` as the reason.
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  // Queues `job` behind everything queued before it; `done` receives its
  // outcome on the queue's thread. Fails at once when too many are waiting.
  Result<void> submit(Job job, Done done);

 private:
  struct Entry {
    Job job;
    Done done;
  };
  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Entry> waiting_;
  bool stopping_ = false;
  std::thread worker_;  // started with the first job
};

}  // namespace velanto::commands
