// The part of a child's handle that process_posix.cc and process_win32.cc
// share: the thread that copies the child's output and the rules for when it
// stops, the binding to its cancellation token, one remembered Wait result,
// and the kill and reap of a child whose last handle goes without a Wait.
#ifndef QUORIN_PLATFORM_PROCESS_INTERNAL_H_
#define QUORIN_PLATFORM_PROCESS_INTERNAL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/process.h"

namespace quorin::process::internal {

// The status that a kill leaves on this platform, for a run that its time
// limit cut short.
Status KilledStatus();

class ChildBase : public Child {
 public:
  // Bound after construction: a token that is already cancelled kills at once.
  void BindStop(std::stop_token stop);

  // Reaps the child once (which also kills what it left in its group), then
  // lets the copier deliver the rest of its output within kDrainLimit; an
  // exit error takes precedence over a delivery error.
  Status Wait() final;

 protected:
  // Starts the thread that runs `copy` (which reads the pipe to its end, or
  // until copyStopping once the pipe holds nothing more) with the writer;
  // `out` lives as long as the handle.
  void startCopier(std::shared_ptr<Writer> out,
                   std::function<Status(Writer*)> copy);

  // For the copier: true once it is to stop at the first moment the pipe
  // holds nothing more.
  bool copyStopping() const {
    return stop_copy_.load(std::memory_order_acquire);
  }

  // Kills and reaps a child that nobody waited for. Every derived destructor
  // calls it first, while its Kill, reap and interruptCopy can still run.
  void abandon();

  // Waits for the child to end and reaps it, so that Kill refuses from then
  // on, and kills whatever it left in its group or job; the exit status, or
  // the error of the wait itself.
  virtual Status reap() = 0;

  // Wakes a copier that waits for output, so that it sees copyStopping.
  // Called again until the copier has finished (a wake-up may come just
  // before the copier starts to wait).
  virtual void interruptCopy() = 0;

 private:
  // Gives the copier until `deadline` (or the cancellation) to reach the end
  // of the pipe, then stops it.
  void finishCopy(std::chrono::steady_clock::time_point deadline);

  std::mutex wait_mu_;  // one Wait at a time; guards result_
  std::optional<Status> result_;

  std::shared_ptr<Writer> out_;
  std::thread copier_;
  std::atomic<bool> stop_copy_{false};
  std::mutex copy_mu_;  // guards the three below
  std::condition_variable copy_cv_;
  bool copy_done_ = false;
  bool cancelled_ = false;  // nobody wants the output any more
  Status copy_;             // the copier's result, read after joining it

  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace quorin::process::internal

#endif  // QUORIN_PLATFORM_PROCESS_INTERNAL_H_
