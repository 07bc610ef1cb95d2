// The part of a child's handle that process_posix.cc and process_win32.cc
// share: the thread that copies the child's output, the binding to its
// cancellation token, one remembered Wait result, and the kill and reap of a
// child whose last handle goes without a Wait.
#ifndef QUORIN_PLATFORM_PROCESS_INTERNAL_H_
#define QUORIN_PLATFORM_PROCESS_INTERNAL_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/process.h"

namespace quorin::process::internal {

class ChildBase : public Child {
 public:
  // Bound after construction: a token that is already cancelled kills at once.
  void BindStop(std::stop_token stop);

  // Reaps the child once, then lets the copier deliver the rest of its
  // output; an exit error takes precedence over a delivery error.
  Status Wait() final;

 protected:
  // Starts the thread that runs `copy` (which reads the pipe to its end) with
  // the writer; `out` lives as long as the handle.
  void StartCopier(std::shared_ptr<Writer> out,
                   std::function<Status(Writer*)> copy);

  // Kills and reaps a child that nobody waited for. Every derived destructor
  // calls it first, while its Kill and Reap can still run.
  void Abandon();

  // Waits for the child to end and reaps it, so that Kill refuses from then
  // on; the exit status, or the error of the wait itself.
  virtual Status Reap() = 0;

 private:
  std::mutex wait_mu_;  // one Wait at a time; guards result_
  std::optional<Status> result_;

  std::shared_ptr<Writer> out_;
  std::thread copier_;
  Status copy_;  // written by the copier, read after joining it

  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace quorin::process::internal

#endif  // QUORIN_PLATFORM_PROCESS_INTERNAL_H_
