// The service loop: start-up, then the runner's turns of poll, apply,
// supervise and report until shutdown.
#include "runtime/runner.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "frpc/apply.h"
#include "frpc/generate.h"
#include "frpc/locate.h"
#include "frpc/version.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace quorin::runtime {
namespace internal {

Runner::Runner(RunnerParts parts, const RunOptions& opts)
    : data_dir_(std::move(parts.DataDir)),
      binary_(std::move(parts.Binary)),
      saved_(std::move(parts.Saved)),
      client_(std::move(parts.Client)),
      manager_(std::move(parts.Manager)),
      logger_(parts.Log),
      on_status_(std::move(parts.OnStatus)),
      probe_(opts.Probe ? opts.Probe : ProbeFunc(net::ProbeTCP)),
      now_(opts.Now ? opts.Now : NowFunc(std::chrono::steady_clock::now)),
      initial_interval_(opts.InitialInterval),
      state_wait_(opts.StateWait),
      own_timer_(opts.PollTimer != nullptr ? nullptr : NewTimer()),
      timer_(opts.PollTimer != nullptr ? opts.PollTimer : own_timer_.get()),
      tunnels_(std::make_shared<const std::vector<TunnelInfo>>()),
      tunnel_log_(logger_),
      interval_(initial_interval_) {
  state_.ProbedVersion = std::move(parts.ProbedVersion);
  manager_->OnStateChange = [this] { wakeup_.Notify(); };
}

void Wakeup::Notify() {
  std::lock_guard lock(mu_);
  if (armed_ != nullptr) {
    armed_->request_stop();
  } else {
    pending_ = true;
  }
}

void Wakeup::Arm(std::stop_source* wait) {
  std::lock_guard lock(mu_);
  armed_ = wait;
  if (std::exchange(pending_, false)) wait->request_stop();
}

void Wakeup::Disarm() {
  std::lock_guard lock(mu_);
  armed_ = nullptr;
}

void Runner::Run(std::stop_token ctx) {
  notify(Health::kStarting, "正在连接控制台…");
  // The shutdown context: the caller's, also ended by a signal.
  std::stop_source shutdown;
  std::stop_callback follow(ctx, [&shutdown] { shutdown.request_stop(); });
  auto subscription = std::make_unique<signals::Subscription>(shutdown);
  shutdown_ = shutdown.get_token();

  state_.StartTime = now_();
  started_at_ = std::chrono::system_clock::now();
  writeStatus(manager_->State());
  if (Status st = pollAndApply(); !st && !stopping()) {
    logger_->Warn("initial config apply failed", {{"err", st.error()}});
    advise(st.error());
  }
  timer_->Reset(initial_interval_);
  if (!stopping()) reportStatus();
  while (waitTurn()) turn();

  logger_->Info("agent stopping");
  (void)manager_->Stop();
  timer_->Stop();
  writeStatus(manager_->State(), /*stopped=*/true);
  // Last: on Windows a terminate handler holds the process until this point.
  subscription.reset();
}

bool Runner::waitTurn() {
  for (;;) {
    std::stop_source wait;
    std::stop_callback follow(shutdown_, [&wait] { wait.request_stop(); });
    wakeup_.Arm(&wait);
    const bool fired = timer_->Wait(wait.get_token());
    wakeup_.Disarm();
    if (fired) return true;
    if (stopping()) return false;
    observe();
  }
}

void Runner::observe() {
  // Changes come in bursts (a login brings a line for every proxy): take
  // each burst as one.
  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, shutdown_, kBurst, [] { return false; });
  }
  if (stopping()) return;
  frpc::ClientState s = manager_->State();
  // A login lost a moment ago: frpc's connect error follows at once, and it
  // is what the records should say.
  if (s.Running && s.Informs && !s.LoggedIn && s.ConnectError.empty()) {
    s = manager_->AwaitState(
        [](const frpc::ClientState& c) {
          return !c.Running || c.LoggedIn || !c.ConnectError.empty();
        },
        std::chrono::steady_clock::now() + state_wait_ / 2, shutdown_);
  }
  if (stopping()) return;
  tellTunnels(s);
  // Only news for the front end: a poll's or a report's own message stays
  // until the summary of frpc and the tunnels changes.
  if (on_status_ && clientNotice() != last_client_notice_) notifyClientState();
  writeStatus(s);
}

void Runner::keepProbes(std::span<const net::ProbeResult> probes) {
  size_t next = 0;
  for (const config::Tunnel& t : (*state_.Applied)->Tunnels) {
    if (!t.Enabled || next >= probes.size()) continue;
    const net::ProbeResult& p = probes[next++];
    if (!p.Cancelled) probes_[t.ID] = p;
  }
}

void Runner::turn() {
  // Read before the poll, so a new interval governs the wait after the next
  // turn, not this one.
  std::chrono::milliseconds interval = initial_interval_;
  if (state_.Applied) {
    interval =
        std::chrono::seconds((*state_.Applied)->Server.PollIntervalSeconds);
  }
  interval_ = interval;
  if (Status st = pollAndApply(); !st && !stopping()) {
    logger_->Warn("config poll/apply failed", {{"err", st.error()}});
    advise(st.error());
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
  if (!answer && answer.error().Is(ErrorKind::kRefusedConfig)) {
    return refuse(answer.error());
  }
  if (!answer) {
    if (stopping()) return Fail(answer.error());
    notify(FailureHealth(manager_->Running()),
           "无法连接控制台: " + errDetail(&answer.error()));
    return Fail(answer.error());
  }
  last_contact_ = std::chrono::system_clock::now();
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
  if (on_status_) {
    tunnels_ =
        std::make_shared<const std::vector<TunnelInfo>>(tunnelInfosFrom(*cfg));
    tunnel_proxies_ = frpc::ProxyNames(*cfg);
  }
  return apply(std::move(cfg));
}

// A configuration the agent cannot take (it does not decode strictly or fails
// its checks) failed like one that frpc refuses: the reports say so, and frpc
// runs on what it ran on.
Status Runner::refuse(const Error& err) {
  last_contact_ = std::chrono::system_clock::now();
  if (stopping()) return Fail(err);
  state_.Apply = ApplyState::kFailed;
  state_.LastError = err.text();
  notify(Health::kError, "应用隧道配置失败: " + errDetail(&err));
  return Fail(err);
}

void Runner::advise(const Error& err) {
  if (err.Is(ErrorKind::kUnauthorized) && !advised_unauthorized_) {
    advised_unauthorized_ = true;
    logger_->Warn(
        "the control plane no longer accepts this agent's credential: enroll "
        "again with a new token");
  }
  // frps reads frpc's file as its own and knows no proxies; other programs
  // know no `verify`.
  const std::string& text = err.text();
  if (!advised_not_frpc_ && text.find("frpc verify: ") != std::string::npos &&
      (text.find("json: unknown field \"proxies\"") != std::string::npos ||
       text.find("unknown command \"verify\"") != std::string::npos)) {
    advised_not_frpc_ = true;
    logger_->Warn(binary_ + " does not look like frpc (is it frps?)");
  }
}

// Writes, verifies and swaps in `cfg`, then restarts frpc on it. A failure
// leaves frpc running on what it ran on.
Status Runner::apply(config::ValidConfig cfg) {
  auto path = frpc::ApplyConfig(data_dir_, cfg, binary_, {.Stop = shutdown_});
  if (!path) {
    // Undoes a swap that stopped half way; after any earlier failure
    // frpc.toml still holds what frpc runs on and stays.
    auto restored = frpc::RestoreBackup(data_dir_);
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
  logApplied(*cfg);
  state_.KnownVersion = cfg->Version;
  state_.AppliedProxies = frpc::ProxyNames(*cfg);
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
  frpc::ClientState frpc_state = settledState();
  if (stopping()) return;  // a report cut short is not posted
  std::vector<TunnelView> views;
  if (state_.Applied) {
    views = ViewTunnels(**state_.Applied, state_.AppliedProxies, frpc_state);
    tunnel_log_.Probes(**state_.Applied, probes);
    keepProbes(probes);
  }
  tellTunnels(frpc_state);
  api::StatusReport report = BuildReport(
      state_, now_(), [this] { return manager_->Running(); }, probes, views);
  Status posted = client_->PostStatus(report, shutdown_);
  if (stopping()) return;
  if (!posted) {
    logger_->Warn("status report failed", {{"err", posted.error()}});
    notify(FailureHealth(manager_->Running()),
           "状态上报失败: " + errDetail(&posted.error()));
  } else {
    last_contact_ = std::chrono::system_clock::now();
    notifyClientState();
  }
  writeStatus(frpc_state);
}

frpc::ClientState Runner::settledState() {
  frpc::ClientState s = manager_->State();
  const auto deadline = s.StartedAt + state_wait_;
  if (Settled(s, state_.AppliedProxies) ||
      std::chrono::steady_clock::now() >= deadline) {
    return s;
  }
  const std::vector<std::string>& proxies = state_.AppliedProxies;
  return manager_->AwaitState(
      [&proxies](const frpc::ClientState& c) { return Settled(c, proxies); },
      deadline, shutdown_);
}

void Runner::tellTunnels(const frpc::ClientState& s) {
  if (state_.Applied) {
    tunnel_log_.States(**state_.Applied,
                      ViewTunnels(**state_.Applied, state_.AppliedProxies, s));
  }
  if (!on_status_ || tunnels_->empty()) return;
  // The front end's list is of the newest configuration, which frpc may not
  // run yet: its tunnels count as connected only by frpc's own word.
  auto infos = std::make_shared<std::vector<TunnelInfo>>(*tunnels_);
  bool changed = false;
  for (size_t i = 0; i < infos->size() && i < tunnel_proxies_.size(); ++i) {
    const bool connected = ViewProxy(tunnel_proxies_[i], s).Connected();
    changed |= (*infos)[i].Connected != connected;
    (*infos)[i].Connected = connected;
  }
  if (changed) tunnels_ = std::move(infos);
}

void Runner::logApplied(const config::AgentConfig& cfg) {
  int64_t enabled = 0;
  for (const config::Tunnel& t : cfg.Tunnels) enabled += t.Enabled ? 1 : 0;
  logger_->Info("config applied",
                {{"version", cfg.Version}, {"tunnels", enabled}});
  for (const config::Tunnel& t : cfg.Tunnels) {
    if (!t.Enabled) continue;
    logger_->Info("tunnel configured", {{"name", DisplayName(t)},
                                        {"domain", t.Domain},
                                        {"local", LocalAddr(t)}});
  }
}

void Runner::writeStatus(const frpc::ClientState& s, bool stopped) {
  StatusFile f;
  f.Pid = process::CurrentPid();
  f.StartedAt = FormatUTC(started_at_);
  const auto now = std::chrono::system_clock::now();
  f.UpdatedAt = FormatUTC(now);
  if (stopped) f.StoppedAt = f.UpdatedAt;
  f.PollIntervalSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
  f.ConfigVersion = state_.KnownVersion;
  f.ApplyState = std::string(Word(state_.Apply));
  f.LastError = state_.LastError;
  if (last_contact_.time_since_epoch().count() != 0) {
    f.LastContact = FormatUTC(last_contact_);
  }
  f.Frpc.Running = s.Running && !stopped;
  f.Frpc.Version = state_.ProbedVersion;
  f.Frpc.Server = !s.Running || !s.Informs ? "unknown"
                  : s.LoggedIn             ? "logged in"
                                           : "not logged in";
  if (s.Running && s.Informs && !s.LoggedIn) f.Frpc.Error = s.ConnectError;
  if (state_.Applied) {
    const config::AgentConfig& cfg = **state_.Applied;
    std::vector<TunnelView> views =
        ViewTunnels(cfg, state_.AppliedProxies, s);
    for (size_t i = 0; i < cfg.Tunnels.size(); ++i) {
      const config::Tunnel& t = cfg.Tunnels[i];
      TunnelEntry e{.ID = t.ID,
                    .Name = DisplayName(t),
                    .Domain = t.Domain,
                    .LocalAddr = LocalAddr(t),
                    .Enabled = t.Enabled,
                    .Connected = t.Enabled && s.Running && !stopped &&
                                 views[i].Connected(),
                    .State = std::string(Word(views[i].State)),
                    .Reason = views[i].Reason};
      if (auto p = probes_.find(t.ID); t.Enabled && p != probes_.end()) {
        e.LocalReachable = p->second.Reachable;
        e.LocalMessage = p->second.Message;
      }
      f.Tunnels.push_back(std::move(e));
    }
  }
  Status st = WriteStatusFile(data_dir_, f);
  if (!st && !status_file_failing_) {
    logger_->Warn("status file not written", {{"err", st.error()}});
  }
  status_file_failing_ = !st;
}

void Runner::notify(Health health, const std::string& message) {
  if (!on_status_) return;
  on_status_(std::string(Word(health)), message, manager_->Running(),
            *tunnels_);
}

std::pair<Health, std::string> Runner::clientNotice() {
  if (!manager_->Running()) return {Health::kError, "隧道客户端未运行"};
  std::string offline = offlineMessage(*tunnels_);
  if (!offline.empty()) return {Health::kDegraded, std::move(offline)};
  return {Health::kOnline, "已连接控制台，隧道客户端运行中"};
}

void Runner::notifyClientState() {
  last_client_notice_ = clientNotice();
  notify(last_client_notice_.first, last_client_notice_.second);
}

namespace {

// A program named explicitly is not looked for at start-up: the loop keeps
// trying it. Say once that it is missing, and how the path may be wrong.
void warnIfMissing(const std::string& frpc_path, const std::string& binary,
                   Logger* logger) {
  auto named = frpc::ExplicitSource(frpc_path);
  if (!named || fs::Stat(binary)) return;
  std::string msg = "frpc not found at " + binary + " (from " + named->Source +
                    "); the tunnels stay down until it exists";
  const std::string& v = named->Value;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    msg += " (remove the quotes around the path)";
  }
  logger->Warn(msg);
}

}  // namespace

RunOutcome Run(std::stop_token ctx, const std::string& data_dir,
               const std::string& frpc_path, Logger* logger, Writer* output,
               StatusCallback on_status, const RunOptions& opts) {
  if (logger == nullptr) logger = DefaultLogger();
  auto saved = credential::Load(data_dir);
  if (!saved) {
    return std::unexpected(StartFailure{StartStep::kCredential, saved.error()});
  }
  auto binary = frpc::ResolveBinaryPath(frpc_path);
  if (!binary) {
    return std::unexpected(StartFailure{StartStep::kFrpc, binary.error()});
  }
  warnIfMissing(frpc_path, *binary, logger);

  RunnerParts parts;
  parts.Client = api::NewClient(saved->ServerBaseURL, saved->AgentToken,
                                opts.Transport);
  parts.Manager = frpc::NewManager(*binary, logger, output, opts.Manager);
  // Under the caller's context: a front end that took the signals first can
  // end a hung probe.
  parts.ProbedVersion = frpc::ProbeVersion(*binary, frpc::kProbeLimit, ctx);
  if (ctx.stop_requested()) {
    logger->Info("agent stopping");
    return {};
  }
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

RunOutcome Run(std::stop_token ctx, const std::string& data_dir,
               const std::string& frpc_path, Logger* logger, Writer* output,
               StatusCallback on_status) {
  return internal::Run(ctx, data_dir, frpc_path, logger, output,
                       std::move(on_status), internal::RunOptions{});
}

}  // namespace quorin::runtime
