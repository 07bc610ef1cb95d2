// `run`: the service loop in the foreground, or as a Windows service when the
// service control manager started the process; the two share everything
// after the option parsing.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/ansi.h"
#include "base/log.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "credential/store.h"
#include "datadir/datadir.h"
#include "platform/fs.h"
#include "platform/log_file.h"
#include "platform/signals.h"
#include "runtime/run.h"

namespace quorin::cli {
namespace {

struct RunOptions {
  std::string data_dir;
  std::string frpc_path;
};

ParseOutcome parseRunOptions(std::span<const std::string> args, Writer* err,
                             RunOptions* opts) {
  FlagSet flags("run", err);
  flags.String("data-dir", "Agent data directory", &opts->data_dir);
  flags.String("frpc", "Path to frpc binary", &opts->frpc_path);
  return flags.ParseOptionsOnly(args);
}

// Why `run` could not start: the text it prints, and for the service manager
// a code of its own.
struct FailedStart {
  uint32_t code;
  std::string text;
};

// How the loop is set up in the two ways of running.
struct LoopSetup {
  // A service has no console: log records and frpc's output go to agent.log
  // in the data directory.
  bool to_log_file = false;
  // Called (repeatedly) once the loop runs.
  std::function<void()> on_running;
};

uint32_t codeOf(runtime::StartStep step) {
  return step == runtime::StartStep::kCredential ? kNoCredential : kNoFrpc;
}

// `run` after its options, the same in both ways of running: resolve and
// claim the data directory, then the service loop until `shutdown`.
std::optional<FailedStart> runLoop(const RunOptions& opts,
                                   std::stop_token shutdown,
                                   const LoopSetup& setup) {
  auto dir = datadir::Resolve(opts.data_dir);
  if (!dir) return FailedStart{kNoDataDir, dir.error().text()};
  // Claimed for as long as the lock lives, so that a second agent on the
  // same directory stops before it touches a file or starts a child. A
  // directory that does not exist holds no credential, and nothing is
  // created in its place.
  auto claimed = datadir::Lock(*dir);
  if (!claimed && claimed.error().Is(ErrorKind::kNotExist)) {
    return FailedStart{kNoCredential, credential::kNotFound};
  }
  if (!claimed) return FailedStart{kDataDirInUse, claimed.error().text()};

  // At the command line, records go to the process-wide logger and frpc's
  // output to the agent's own streams.
  Logger* logger = DefaultLogger();
  Writer* output = nullptr;
  std::unique_ptr<logfile::File> file;
  std::optional<Logger> file_logger;
  std::optional<ControlFilterWriter> file_text;
  std::optional<AnsiStripWriter> file_output;
  if (setup.to_log_file) {
    auto opened = logfile::File::Open(fs::JoinPath(*dir, datadir::kLogFile));
    if (!opened) return FailedStart{kNoLogFile, opened.error().text()};
    file = std::move(*opened);
    logger = &file_logger.emplace(file.get());
    // frpc colours its log even into a pipe; the file gets the plain text,
    // and nothing in it that could act on a terminal that shows the file.
    output = &file_output.emplace(&file_text.emplace(file.get(), false));
  }
  runtime::StatusCallback on_status;
  if (setup.on_running) {
    on_status = [&setup](const std::string&, const std::string&, bool,
                         const std::vector<runtime::TunnelInfo>&) {
      setup.on_running();
    };
  }
  auto ran = runtime::Run(shutdown, *dir, opts.frpc_path, logger, output,
                          std::move(on_status));
  if (ran) return std::nullopt;
  return FailedStart{codeOf(ran.error().Step), ran.error().Cause.text()};
}

// A service that cannot start also says why in agent.log, where its owner
// reads the rest of its story; only into a data directory that exists, so
// that a wrong --data-dir creates nothing.
void logStartFailure(const RunOptions& opts, const FailedStart& failed) {
  auto dir = datadir::Resolve(opts.data_dir);
  if (!dir || !fs::Stat(*dir)) return;
  auto file = logfile::File::Open(fs::JoinPath(*dir, datadir::kLogFile));
  if (!file) return;
  Logger(file->get()).Warn("service could not start",
                           {{"code", static_cast<int64_t>(failed.code)},
                            {"err", failed.text}});
}

}  // namespace

int RunService(std::span<const std::string> args, const Streams& io) {
  // Signals count from the very start: an interrupt during start-up (while
  // `frpc -v` runs, say) ends the command as cleanly as one in the loop.
  std::stop_source shutdown;
  signals::Subscription subscription(shutdown);
  std::optional<int> served =
      service::Serve(shutdown, [&](service::Session& session) {
        return internal::ServeRun(args, io, shutdown.get_token(), session);
      });
  if (served) return *served;

  RunOptions opts;
  if (auto parsed = parseRunOptions(args, io.Err, &opts); !parsed.Ok) {
    return parsed.ExitStatus;
  }
  // Only a signal ends the command line's loop.
  if (auto failed = runLoop(opts, shutdown.get_token(), {})) {
    (void)io.Err->Write(failed->text + "\n");
    return 1;
  }
  return 0;
}

namespace internal {

service::Outcome ServeRun(std::span<const std::string> args, const Streams& io,
                          std::stop_token shutdown, service::Session& session) {
  RunOptions opts;
  StringWriter usage;  // nobody reads a service's standard error
  std::optional<FailedStart> failed;
  if (auto parsed = parseRunOptions(args, &usage, &opts); !parsed.Ok) {
    const std::string& text = usage.text();
    failed = FailedStart{kBadCommandLine, text.substr(0, text.find('\n'))};
  } else {
    LoopSetup setup;
    setup.to_log_file = true;
    setup.on_running = [&session] { session.Running(); };
    failed = runLoop(opts, shutdown, setup);
  }
  // Everything the loop held (the lock, the log file) is let go by now.
  if (!failed) return {};
  (void)io.Err->Write(failed->text + "\n");
  if (failed->code != kBadCommandLine) logStartFailure(opts, *failed);
  return {failed->code, failed->text};
}

}  // namespace internal
}  // namespace quorin::cli
