/*
 * Hands jobs from submitting threads to one worker through a mutex-guarded deque; the destructor
 * sets the stop flag under that mutex, joins the worker, then answers what is left.
 */
#include "commands/input_queue.h"

#include <utility>

namespace velanto::commands {

InputQueue::~InputQueue() {
  std::deque<Entry> left;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  // The worker has ended, so the leftovers are answered on the destroying thread.
  left.swap(waiting_);
  for (Entry& entry : left) entry.done(fail("La entrada remota se detuvo"));
}

Result<void> InputQueue::submit(Job job, Done done) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) return fail("La entrada remota se detuvo");
    if (waiting_.size() >= kMaxWaiting) return fail("Demasiadas órdenes de entrada en espera");
    waiting_.push_back(Entry{std::move(job), std::move(done)});
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
  return {};
}

void InputQueue::run() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      entry = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // Runs with the lock released, so a long job does not block submit().
    Result<void> outcome = entry.job();
    entry.done(std::move(outcome));
  }
}

}  // namespace velanto::commands
