// The parts of the child-process facility that need no OS call: the handle's
// shared lifecycle, running to completion under a time limit with a capped
// buffer, and the default launcher.
#include "platform/process.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/process_internal.h"

namespace quorin::process {
namespace {

// Keeps the first kCollectLimit bytes and accepts (drops) the rest, so the
// child is never blocked by a full pipe. Only the copying thread writes; the
// text is read after Wait has joined that thread.
class CappedWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    size_t room = kCollectLimit - std::min(kCollectLimit, text_.size());
    text_.append(data.substr(0, room));
    return {};
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

class RealLauncher : public Launcher {
 public:
  Result<std::shared_ptr<Child>> Launch(const Command& cmd,
                                        std::stop_token stop) override {
    return process::Launch(cmd, std::move(stop));
  }
  RunResult RunCollect(const std::string& path,
                       const std::vector<std::string>& args,
                       std::chrono::milliseconds limit,
                       std::stop_token stop) override {
    return process::RunCollect(path, args, limit, std::move(stop));
  }
};

}  // namespace

namespace internal {

void ChildBase::BindStop(std::stop_token stop) {
  on_stop_.emplace(std::move(stop), [this] {
    (void)Kill();
    {
      std::lock_guard lock(copy_mu_);
      cancelled_ = true;
    }
    copy_cv_.notify_all();
  });
}

Status ChildBase::Wait() {
  std::lock_guard wait_lock(wait_mu_);
  if (result_) return *result_;
  Status st = reap();
  if (copier_.joinable()) {
    // The child's group is gone by now, so the pipe normally ends at once;
    // only a process that left the group can still hold it.
    finishCopy(std::chrono::steady_clock::now() + kDrainLimit);
    copier_.join();
  }
  if (st && !copy_) st = copy_;
  result_ = st;
  return st;
}

void ChildBase::finishCopy(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(copy_mu_);
  copy_cv_.wait_until(lock, deadline, [this] { return copy_done_ || cancelled_; });
  while (!copy_done_) {
    stop_copy_.store(true, std::memory_order_release);
    lock.unlock();
    interruptCopy();
    lock.lock();
    copy_cv_.wait_for(lock, std::chrono::milliseconds(10),
                      [this] { return copy_done_; });
  }
}

void ChildBase::startCopier(std::shared_ptr<Writer> out,
                            std::function<Status(Writer*)> copy) {
  out_ = std::move(out);
  copier_ = std::thread([this, copy = std::move(copy)] {
    Status st = copy(out_.get());
    {
      std::lock_guard lock(copy_mu_);
      copy_ = std::move(st);
      copy_done_ = true;
    }
    copy_cv_.notify_all();
  });
}

void ChildBase::abandon() {
  on_stop_.reset();
  bool waited;
  {
    std::lock_guard lock(wait_mu_);
    waited = result_.has_value();
  }
  if (!waited) {
    {
      std::lock_guard lock(copy_mu_);
      cancelled_ = true;  // nobody is left to read the output
    }
    (void)Kill();
    (void)Wait();
  }
}

}  // namespace internal

RunResult RunCollect(const std::string& path,
                     const std::vector<std::string>& args,
                     std::chrono::milliseconds limit, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The child's own context ends when the caller's ends or the limit expires.
  std::stop_source run;
  std::stop_callback link(stop, [&run] { run.request_stop(); });

  auto out = std::make_shared<CappedWriter>();
  auto child = Launch(Command{path, args, out}, run.get_token());
  if (!child) return RunResult{std::unexpected(child.error()), {}};

  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread timer([&](std::stop_token done) {
    std::unique_lock lock(mu);
    cv.wait_until(lock, done, deadline, [] { return false; });
    if (!done.stop_requested()) run.request_stop();
  });
  Status st = (*child)->Wait();
  timer.request_stop();
  timer.join();
  // Cut short: the kill's status, even when the child had ended on its own
  // and only what it started kept the exchange going.
  if (run.stop_requested()) st = internal::KilledStatus();
  return RunResult{std::move(st), out->Take()};
}

Launcher& DefaultLauncher() {
  static RealLauncher* launcher = new RealLauncher;
  return *launcher;
}

}  // namespace quorin::process
