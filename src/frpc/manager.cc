// Supervisor of the frpc child process; see manager.h.
#include "frpc/manager.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/ansi.h"
#include "base/line_writer.h"
#include "platform/console.h"
#include "platform/fs.h"

namespace quorin::frpc {

// A cancellable context derived from the caller's: cancelling it, or ending
// the caller's context, cancels the child's token. Destroying it unlinks it
// from the caller's context, so a dropped context costs nothing afterwards.
class Manager::ProcessContext {
 public:
  explicit ProcessContext(std::stop_token parent)
      : link_(std::move(parent), Forward{&source_}) {}

  std::stop_token token() const { return source_.get_token(); }
  void Cancel() { source_.request_stop(); }

 private:
  struct Forward {
    std::stop_source* target;
    void operator()() const noexcept { target->request_stop(); }
  };

  std::stop_source source_;  // before link_: the link may fire at once
  std::stop_callback<Forward> link_;
};

namespace {

class FanOutWriter : public Writer {
 public:
  // Adds a member as it is.
  void Add(Writer* w) { members_.push_back(w); }

  // Adds one of the agent's own streams, which another program's text must
  // not act on: only text and, on a terminal, colour sequences reach it.
  void AddStream(Writer* w, bool terminal) {
    w = own(std::make_unique<ControlFilterWriter>(w, terminal));
    if (!terminal) w = own(std::make_unique<AnsiStripWriter>(w));
    members_.push_back(w);
  }

  Status Write(std::string_view data) override {
    for (Writer* w : members_) {
      if (Status st = w->Write(data); !st) return st;
    }
    return {};
  }

 private:
  Writer* own(std::unique_ptr<Writer> w) {
    return owned_.emplace_back(std::move(w)).get();
  }

  std::vector<Writer*> members_;
  std::vector<std::unique_ptr<Writer>> owned_;
};

// Shows the child's output to its tracker, then passes it on. Once passing
// it on fails, the copying stops and the tracker is told it has lost sight.
class ObservedWriter : public Writer {
 public:
  ObservedWriter(std::shared_ptr<StateTracker> tracker,
                 std::shared_ptr<Writer> out)
      : tracker_(std::move(tracker)), out_(std::move(out)) {}

  Status Write(std::string_view data) override {
    (void)tracker_->Write(data);
    Status st = out_->Write(data);
    if (!st) tracker_->Lost();
    return st;
  }

 private:
  std::shared_ptr<StateTracker> tracker_;
  std::shared_ptr<Writer> out_;
};

}  // namespace

namespace internal {

AgentStreams ConsoleStreams() {
  return {.Out = console::Stdout(),
          .Err = console::Stderr(),
          .OneObject = console::StdoutIsStderr(),
          .OutTerminal = console::StdoutIsTerminal(),
          .ErrTerminal = console::StderrIsTerminal()};
}

std::shared_ptr<Writer> CombinedWriter(Writer* log_writer,
                                       const AgentStreams& streams) {
  auto out = std::make_shared<FanOutWriter>();
  if (log_writer != nullptr) {
    out->Add(log_writer);
    return out;
  }
  if (!streams.OneObject) out->AddStream(streams.Out, streams.OutTerminal);
  out->AddStream(streams.Err, streams.ErrTerminal);
  return out;
}

}  // namespace internal

Manager::Manager(std::string binary_path, Logger* logger, Writer* output,
                 Options opts)
    : BinaryPath(std::move(binary_path)),
      logger_(logger != nullptr ? logger : DefaultLogger()),
      output_(output),
      launcher_(opts.Launcher != nullptr ? *opts.Launcher
                                         : process::DefaultLauncher()),
      now_(opts.Now ? std::move(opts.Now)
                    : Clock([] { return std::chrono::steady_clock::now(); })) {}

Manager::~Manager() {
  // The owner normally stopped the child already; a kill error has nowhere
  // to go here, and the cancelled context kills the child regardless.
  (void)Stop();
  std::list<WatcherSlot> watchers;
  {
    std::lock_guard lock(mu_);
    watchers.swap(watchers_);
  }
  // Without mu_: a watcher takes it once its child has ended.
  for (WatcherSlot& w : watchers) w.Thread.join();
}

std::unique_ptr<Manager> NewManager(std::string binary_path, Logger* logger,
                                    Writer* output, Manager::Options opts) {
  return std::make_unique<Manager>(std::move(binary_path), logger, output,
                                   std::move(opts));
}

bool Manager::Running() {
  std::lock_guard lock(mu_);
  return running_ && cmd_ != nullptr && cmd_->Started();
}

ClientState Manager::State() {
  std::shared_ptr<StateTracker> tracker;
  bool running;
  {
    std::lock_guard lock(mu_);
    tracker = state_;
    running = running_ && cmd_ != nullptr && cmd_->Started();
  }
  ClientState s = tracker ? tracker->Snapshot() : ClientState{};
  s.Running = s.Running && running;
  return s;
}

ClientState Manager::AwaitState(
    const std::function<bool(const ClientState&)>& done,
    std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::shared_ptr<StateTracker> tracker;
  {
    std::lock_guard lock(mu_);
    if (running_) tracker = state_;
  }
  // Without mu_: the tracker has its own lock, and the child's watcher needs
  // mu_ before it can say that the child ended.
  if (tracker) (void)tracker->Await(done, deadline, std::move(stop));
  return State();
}

Status Manager::Start(std::stop_token ctx, const std::string& config_path) {
  if (Status st = Stop(); !st) return st;
  // The old child's watcher may take mu_ between these two holdings; it then
  // finds its handle gone and leaves the new state alone.
  std::lock_guard lock(mu_);
  return startLocked(std::move(ctx), config_path);
}

Status Manager::MaybeRestart(std::stop_token ctx,
                             const std::string& config_path) {
  std::lock_guard lock(mu_);
  if (running_) return {};
  if (next_restart_ && now_() < *next_restart_) return {};
  return startLocked(std::move(ctx), config_path);
}

Status Manager::Stop() {
  std::unique_ptr<ProcessContext> cancel;
  std::shared_ptr<process::Child> child;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    child = std::move(cmd_);
    running_ = false;
  }
  // Without mu_: the stop takes up to kStopBound, and the watcher needs mu_
  // once the child has ended. It still holds its own reference, so dropping
  // ours here never reaps.
  Status st;
  if (child && child->Started()) {
    st = child->Terminate(kStopGrace, kStopBound);
    if (!st && st.error().Is(ErrorKind::kProcessFinished)) st = {};
  }
  // Only now: the cancellation kills at once, which would leave the group
  // no grace; it also tells the copying of the output to stop.
  if (cancel) cancel->Cancel();
  return st;
}

Status Manager::startLocked(std::stop_token ctx,
                            const std::string& config_path) {
  if (Status st = fs::Stat(BinaryPath); !st) {
    return Fail(Error::Prefix("frpc binary: ", st.error()));
  }
  auto proc_ctx = std::make_unique<ProcessContext>(std::move(ctx));

  process::Command cmd;
  cmd.Path = BinaryPath;
  cmd.Args = {"-c", config_path};
  auto tracker = std::make_shared<StateTracker>(now_(), OnStateChange);
  // By whole lines: frpc's output shares the agent's streams (and a
  // service's agent.log) with its records.
  cmd.Output = std::make_shared<ObservedWriter>(
      tracker,
      std::make_shared<LineWriter>(
          internal::CombinedWriter(output_, internal::ConsoleStreams())));
  Result<std::shared_ptr<process::Child>> child =
      launcher_.Launch(cmd, proc_ctx->token());
  if (!child) {
    proc_ctx->Cancel();
    return Fail(child.error());
  }

  reapWatchersLocked();
  WatcherSlot* slot = &watchers_.emplace_back();
  try {
    slot->Thread = std::thread(&Manager::watch, this, proc_ctx->token(),
                               *child, tracker, slot);
  } catch (const std::system_error& e) {
    // Without a watcher nobody would notice the exit: give the child up.
    watchers_.pop_back();
    proc_ctx->Cancel();
    (void)(*child)->Kill();
    return Fail(std::string("start frpc watcher: ") + e.what());
  }

  cmd_ = std::move(*child);
  cancel_ = std::move(proc_ctx);  // a previous, unused one is dropped here
  state_ = std::move(tracker);
  running_ = true;
  failures_ = 0;
  return {};
}

void Manager::watch(std::stop_token ctx, std::shared_ptr<process::Child> child,
                    std::shared_ptr<StateTracker> tracker, WatcherSlot* slot) {
  Status result = child->Wait();
  bool current = false;
  {
    std::lock_guard lock(mu_);
    if (cmd_ == child) {
      current = true;
      running_ = false;
      cmd_.reset();
      // An exit after the caller's context ended is shutdown, not a failure.
      if (!ctx.stop_requested()) {
        if (!result) logger_->Warn("frpc exited", {{"err", result.error()}});
        ++failures_;
        std::chrono::seconds delay = restartDelay(failures_);
        next_restart_ = now_() + delay;
        logger_->Info("frpc restart scheduled",
                      {{"after", delay}, {"failures", failures_}});
      }
    }
  }
  // Outside mu_, which the tracker's listener may need. Only an exit on its
  // own is news: whoever stopped or replaced the child knows.
  if (current) tracker->Ended();
  tracker.reset();
  child.reset();
  // Last: from here on the slot's owner may join this thread.
  slot->Done.store(true, std::memory_order_release);
}

void Manager::reapWatchersLocked() {
  // A watcher marked done has released mu_ and is only returning, so
  // joining it here does not wait for any child.
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (it->Done.load(std::memory_order_acquire)) {
      it->Thread.join();
      it = watchers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::chrono::seconds Manager::restartDelay(int64_t failures) {
  constexpr std::chrono::seconds kMax{300};
  int64_t n = std::max<int64_t>(failures, 1);
  std::chrono::seconds delay{5};
  while (n > 1 && delay < kMax) {
    delay *= 2;
    --n;
  }
  return std::min(delay, kMax);
}

}  // namespace quorin::frpc
