#include <stop_token>

#include "base/log.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "credential/store.h"
#include "enroll/data_dir.h"
#include "platform/signals.h"
#include "runtime/run.h"

namespace quorin::cli {
namespace {

// Claims `dir` for this process for as long as the returned lock lives, so
// that a second agent on the same directory stops before it touches a file
// or starts a child. A directory that does not exist holds no credential: the
// error is then the credential's ("credential not found (run enroll first)"),
// and nothing is created.
Result<lock::FileLock> ClaimDataDir(const std::string& dir) {
  auto lock = enroll::LockDataDir(dir);
  if (lock || !lock.error().Is(ErrorKind::kNotExist)) return lock;
  if (auto saved = credential::Load(dir); !saved) return Fail(saved.error());
  return enroll::LockDataDir(dir);  // enrolled in the meantime
}

}  // namespace

int RunService(std::span<const std::string> args, const Streams& io) {
  // Signals count from the very start: an interrupt during start-up (while
  // `frpc -v` runs, say) ends the command as cleanly as one in the loop.
  std::stop_source shutdown;
  signals::Subscription subscription(shutdown);
  std::string data_dir, frpc_path;
  FlagSet flags("run", io.err);
  flags.String("data-dir", "Agent data directory", &data_dir);
  flags.String("frpc", "Path to frpc binary", &frpc_path);
  if (auto parsed = flags.Parse(args); !parsed.ok) return parsed.exit_status;
  auto dir = enroll::ResolveDataDir(data_dir);
  if (!dir) {
    (void)io.err->Write(dir.error().text() + "\n");
    return 1;
  }
  auto claimed = ClaimDataDir(*dir);
  if (!claimed) {
    (void)io.err->Write(claimed.error().text() + "\n");
    return 1;
  }
  // Only a signal ends the command line's loop; frpc's output goes to the
  // agent's own streams.
  Status st = runtime::Run(shutdown.get_token(), *dir, frpc_path,
                           DefaultLogger(), nullptr, nullptr);
  if (!st) {
    (void)io.err->Write(st.error().text() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace quorin::cli
