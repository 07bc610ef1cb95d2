// The service loop: start-up, the poll/apply step and the turns of the poll
// timer until shutdown.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "frpc/apply.h"
#include "frpc/locate.h"
#include "frpc/probe.h"
#include "net/dial.h"
#include "platform/signals.h"
#include "runtime/runner.h"

namespace quorin::runtime {
namespace internal {

Runner::Runner(std::string data_dir, std::string binary,
               credential::Saved saved, std::unique_ptr<api::Client> client,
               frpc::Manager* manager, Logger* logger,
               StatusCallback on_status, const RunOptions& opts)
    : dataDir_(std::move(data_dir)),
      binary_(std::move(binary)),
      saved_(std::move(saved)),
      client_(std::move(client)),
      manager_(manager),
      logger_(logger),
      onStatus_(std::move(on_status)),
      dial_(opts.Dial ? opts.Dial
                      : DialFunc([](std::string_view address,
                                    std::chrono::milliseconds timeout,
                                    std::stop_token) {
                          return net::DialTCP(address, timeout);
                        })),
      now_(opts.Now ? opts.Now : NowFunc(std::chrono::steady_clock::now)),
      tunnels_(std::make_shared<const std::vector<TunnelInfo>>()) {}

void Runner::notify(const std::string& state, const std::string& message) {
  if (!onStatus_) return;
  onStatus_(state, message, manager_->Running(), *tunnels_);
}

void Runner::notifyClientState() {
  if (manager_->Running()) {
    notify("online", "已连接控制台，隧道客户端运行中");
  } else {
    notify("error", "隧道客户端未运行");
  }
}

Status Runner::pollAndApply() {
  auto answer = client_->GetConfig(knownVersion_, shutdown_);
  if (!answer) {
    if (stopping()) return Fail(answer.error());
    bool running = manager_->Running();
    notifyConfigError(
        [this](const std::string& s, const std::string& m) { notify(s, m); },
        running, "无法连接控制台: " + errDetail(&answer.error()));
    return Fail(answer.error());
  }
  if (answer->Unchanged) {
    knownVersion_ = answer->Version;
    notifyClientState();
    return {};
  }

  config::ValidConfig& cfg = *answer->Config;
  if (cfg->AgentID != saved_.AgentID) {
    Error err("config agentId mismatch");
    notify("error", "配置校验失败: " + errDetail(&err));
    return Fail(err);
  }
  // The list is for the front end's callback alone: none, no list.
  if (onStatus_) {
    tunnels_ =
        std::make_shared<const std::vector<TunnelInfo>>(tunnelInfosFrom(*cfg));
  }

  auto path = frpc::ApplyConfig(dataDir_, cfg, binary_, {.Stop = shutdown_});
  if (!path) {
    // Undoes a swap that stopped half way; after any earlier failure
    // frpc.toml still holds what frpc runs on and stays.
    auto restored = frpc::RestoreBackup(dataDir_);
    if (restored && restored->Restored) {
      logger_->Warn("restored previous frpc config after apply failure");
    }
    if (stopping()) return Fail(path.error());
    applyState_ = "failed";
    lastError_ = path.error().text();
    notify("error", "应用隧道配置失败: " + errDetail(&path.error()));
    return Fail(path.error());
  }
  if (auto started = manager_->Start(shutdown_, *path); !started) {
    if (stopping()) return started;
    applyState_ = "failed";
    lastError_ = started.error().text();
    notify("error", "启动隧道客户端失败: " + errDetail(&started.error()));
    return started;
  }
  knownVersion_ = cfg->Version;
  appliedConfig_ = std::move(cfg);
  activeConfigPath_ = std::move(*path);
  applyState_ = "active";
  lastError_.reset();
  notify("online", "配置已生效，隧道客户端运行中");
  return {};
}

Status Run(std::stop_token ctx, const std::string& data_dir,
           const std::string& frpc_path, Logger* logger, Writer* output,
           StatusCallback on_status, const RunOptions& opts) {
  if (logger == nullptr) logger = DefaultLogger();
  auto saved = credential::Load(data_dir);
  if (!saved) return Fail(saved.error());
  auto binary = frpc::ResolveBinaryPath(frpc_path);
  if (!binary) return Fail(binary.error());

  auto client = api::NewClient(saved->ServerBaseURL, saved->AgentToken,
                               opts.Transport);
  std::unique_ptr<frpc::Manager> manager =
      frpc::NewManager(*binary, logger, opts.Manager);
  if (output != nullptr) manager->LogWriter = output;
  // Under the caller's context: a front end that subscribed to the signals
  // first can end a hung probe.
  std::string version = frpc::ProbeVersion(*binary, frpc::kProbeLimit, ctx);
  if (ctx.stop_requested()) return {};
  if (!version.empty()) {
    logger->Info("frpc version detected", {{"version", version}});
  }

  Runner runner(data_dir, *binary, *saved, std::move(client), manager.get(),
                logger, std::move(on_status), opts);
  runner.setProbedVersion(std::move(version));
  runner.notify("starting", "正在连接控制台…");

  // The shutdown context: the caller's, also ended by a signal.
  std::stop_source shutdown;
  std::stop_callback follow(ctx, [&shutdown] { shutdown.request_stop(); });
  auto subscription = std::make_unique<signals::Subscription>(shutdown);
  runner.setShutdown(shutdown.get_token());

  runner.markStart();
  if (auto st = runner.pollAndApply(); !st && !runner.stopping()) {
    logger->Warn("initial config apply failed", {{"err", st.error()}});
  }
  std::unique_ptr<Timer> own_timer;
  Timer* timer = opts.PollTimer;
  if (timer == nullptr) {
    own_timer = NewTimer();
    timer = own_timer.get();
  }
  timer->Reset(opts.InitialInterval);
  if (!runner.stopping()) runner.reportStatus();
  std::chrono::milliseconds interval = opts.InitialInterval;

  // Each step may be cut short by shutdown; the turn then ends at once.
  while (timer->Wait(shutdown.get_token())) {
    // Read before the poll, so a new interval governs the wait after the
    // next turn, not this one.
    if (const config::AgentConfig* cfg = runner.appliedConfig()) {
      interval = std::chrono::seconds(cfg->Server.PollIntervalSeconds);
    }
    if (auto st = runner.pollAndApply(); !st && !runner.stopping()) {
      logger->Warn("config poll/apply failed", {{"err", st.error()}});
    }
    // Only a loop that has applied a configuration brings frpc back up.
    if (!runner.stopping() && !runner.activeConfigPath().empty()) {
      auto st = manager->MaybeRestart(shutdown.get_token(),
                                      runner.activeConfigPath());
      if (!st && !runner.stopping()) {
        logger->Warn("frpc restart failed", {{"err", st.error()}});
      }
    }
    if (runner.stopping()) break;
    runner.reportStatus();
    // Armed after the turn's work: turns are that work plus the interval
    // apart.
    timer->Reset(interval);
  }

  (void)manager->Stop();
  timer->Stop();
  // Last: on Windows a terminate handler holds the process until this point.
  subscription.reset();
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
