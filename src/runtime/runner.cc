// The service loop: start-up, then the runner's turns of poll, apply,
// supervise and report until shutdown.
#include "runtime/runner.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "frpc/apply.h"
#include "frpc/locate.h"
#include "frpc/probe.h"
#include "platform/signals.h"

namespace quorin::runtime {
namespace internal {

Runner::Runner(RunnerParts parts, const RunOptions& opts)
    : dataDir_(std::move(parts.DataDir)),
      binary_(std::move(parts.Binary)),
      saved_(std::move(parts.Saved)),
      client_(std::move(parts.Client)),
      manager_(std::move(parts.Manager)),
      logger_(parts.Log),
      onStatus_(std::move(parts.OnStatus)),
      probe_(opts.Probe ? opts.Probe : ProbeFunc(net::ProbeTCP)),
      now_(opts.Now ? opts.Now : NowFunc(std::chrono::steady_clock::now)),
      initialInterval_(opts.InitialInterval),
      ownTimer_(opts.PollTimer != nullptr ? nullptr : NewTimer()),
      timer_(opts.PollTimer != nullptr ? opts.PollTimer : ownTimer_.get()),
      tunnels_(std::make_shared<const std::vector<TunnelInfo>>()) {
  state_.ProbedVersion = std::move(parts.ProbedVersion);
}

void Runner::Run(std::stop_token ctx) {
  notify(Health::kStarting, "正在连接控制台…");
  // The shutdown context: the caller's, also ended by a signal.
  std::stop_source shutdown;
  std::stop_callback follow(ctx, [&shutdown] { shutdown.request_stop(); });
  auto subscription = std::make_unique<signals::Subscription>(shutdown);
  shutdown_ = shutdown.get_token();

  state_.StartTime = now_();
  if (Status st = pollAndApply(); !st && !stopping()) {
    logger_->Warn("initial config apply failed", {{"err", st.error()}});
  }
  timer_->Reset(initialInterval_);
  if (!stopping()) reportStatus();
  while (timer_->Wait(shutdown_)) turn();

  (void)manager_->Stop();
  timer_->Stop();
  // Last: on Windows a terminate handler holds the process until this point.
  subscription.reset();
}

void Runner::turn() {
  // Read before the poll, so a new interval governs the wait after the next
  // turn, not this one.
  std::chrono::milliseconds interval = initialInterval_;
  if (state_.Applied) {
    interval =
        std::chrono::seconds((*state_.Applied)->Server.PollIntervalSeconds);
  }
  if (Status st = pollAndApply(); !st && !stopping()) {
    logger_->Warn("config poll/apply failed", {{"err", st.error()}});
  }
  // Only a loop that has applied a configuration brings frpc back up.
  if (!stopping() && !state_.ActiveConfigPath.empty()) {
    Status st = manager_->MaybeRestart(shutdown_, state_.ActiveConfigPath);
    if (!st && !stopping()) {
      logger_->Warn("frpc restart failed", {{"err", st.error()}});
    }
  }
  if (stopping()) return;  // the wait that follows sees the stop at once
  reportStatus();
  // Armed after the turn's work: turns are that work plus the interval
  // apart.
  timer_->Reset(interval);
}

Status Runner::pollAndApply() {
  auto answer = client_->GetConfig(state_.KnownVersion, shutdown_);
  if (!answer) {
    if (stopping()) return Fail(answer.error());
    notify(FailureHealth(manager_->Running()),
           "无法连接控制台: " + errDetail(&answer.error()));
    return Fail(answer.error());
  }
  if (answer->Unchanged) {
    state_.KnownVersion = answer->Version;
    notifyClientState();
    return {};
  }
  config::ValidConfig& cfg = *answer->Config;
  if (cfg->AgentID != saved_.AgentID) {
    Error err("config agentId mismatch");
    notify(Health::kError, "配置校验失败: " + errDetail(&err));
    return Fail(err);
  }
  // The list is for the front end's callback alone: no callback, no list.
  if (onStatus_) {
    tunnels_ =
        std::make_shared<const std::vector<TunnelInfo>>(tunnelInfosFrom(*cfg));
  }
  return apply(std::move(cfg));
}

// Writes, verifies and swaps in `cfg`, then restarts frpc on it. A failure
// leaves frpc running on what it ran on.
Status Runner::apply(config::ValidConfig cfg) {
  auto path = frpc::ApplyConfig(dataDir_, cfg, binary_, {.Stop = shutdown_});
  if (!path) {
    // Undoes a swap that stopped half way; after any earlier failure
    // frpc.toml still holds what frpc runs on and stays.
    auto restored = frpc::RestoreBackup(dataDir_);
    if (restored && restored->Restored) {
      logger_->Warn("restored previous frpc config after apply failure");
    }
    if (stopping()) return Fail(path.error());
    state_.Apply = ApplyState::kFailed;
    state_.LastError = path.error().text();
    notify(Health::kError, "应用隧道配置失败: " + errDetail(&path.error()));
    return Fail(path.error());
  }
  if (Status started = manager_->Start(shutdown_, *path); !started) {
    if (stopping()) return started;
    state_.Apply = ApplyState::kFailed;
    state_.LastError = started.error().text();
    notify(Health::kError,
           "启动隧道客户端失败: " + errDetail(&started.error()));
    return started;
  }
  state_.KnownVersion = cfg->Version;
  state_.Applied = std::move(cfg);
  state_.ActiveConfigPath = std::move(*path);
  state_.Apply = ApplyState::kActive;
  state_.LastError.reset();
  notify(Health::kOnline, "配置已生效，隧道客户端运行中");
  return {};
}

void Runner::reportStatus() {
  std::vector<net::ProbeTarget> targets = probeTargets(state_);
  std::vector<net::ProbeResult> probes;
  if (!targets.empty()) probes = probe_(targets, kProbeTimeout, shutdown_);
  if (stopping()) return;  // a report cut short is not posted
  api::StatusReport report = BuildReport(
      state_, now_(), [this] { return manager_->Running(); }, probes);
  if (Status st = client_->PostStatus(report, shutdown_); !st) {
    if (stopping()) return;
    logger_->Warn("status report failed", {{"err", st.error()}});
    notify(FailureHealth(manager_->Running()),
           "状态上报失败: " + errDetail(&st.error()));
    return;
  }
  notifyClientState();
}

void Runner::notify(Health health, const std::string& message) {
  if (!onStatus_) return;
  onStatus_(std::string(Word(health)), message, manager_->Running(),
            *tunnels_);
}

void Runner::notifyClientState() {
  if (manager_->Running()) {
    notify(Health::kOnline, "已连接控制台，隧道客户端运行中");
  } else {
    notify(Health::kError, "隧道客户端未运行");
  }
}

Status Run(std::stop_token ctx, const std::string& data_dir,
           const std::string& frpc_path, Logger* logger, Writer* output,
           StatusCallback on_status, const RunOptions& opts) {
  if (logger == nullptr) logger = DefaultLogger();
  auto saved = credential::Load(data_dir);
  if (!saved) return Fail(saved.error());
  auto binary = frpc::ResolveBinaryPath(frpc_path);
  if (!binary) return Fail(binary.error());

  RunnerParts parts;
  parts.Client = api::NewClient(saved->ServerBaseURL, saved->AgentToken,
                                opts.Transport);
  parts.Manager = frpc::NewManager(*binary, logger, opts.Manager);
  if (output != nullptr) parts.Manager->LogWriter = output;
  // Under the caller's context: a front end that took the signals first can
  // end a hung probe.
  parts.ProbedVersion = frpc::ProbeVersion(*binary, frpc::kProbeLimit, ctx);
  if (ctx.stop_requested()) return {};
  if (!parts.ProbedVersion.empty()) {
    logger->Info("frpc version detected", {{"version", parts.ProbedVersion}});
  }
  parts.DataDir = data_dir;
  parts.Binary = std::move(*binary);
  parts.Saved = std::move(*saved);
  parts.Log = logger;
  parts.OnStatus = std::move(on_status);
  Runner(std::move(parts), opts).Run(ctx);
  return {};
}

}  // namespace internal

Status Run(std::stop_token ctx, const std::string& data_dir,
           const std::string& frpc_path, Logger* logger, Writer* output,
           StatusCallback on_status) {
  return internal::Run(ctx, data_dir, frpc_path, logger, output,
                       std::move(on_status), internal::RunOptions{});
}

}  // namespace quorin::runtime
