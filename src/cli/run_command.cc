#include "cli/commands.h"
#include "cli/flags.h"
#include "credential/store.h"
#include "enroll/data_dir.h"

namespace quorin::cli {

int RunService(std::span<const std::string> args, const Streams& io) {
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
  // Until the service loop exists: check the credential the way it will at
  // start-up, then report that running is not possible yet.
  if (auto saved = credential::Load(*dir); !saved) {
    (void)io.err->Write(saved.error().text() + "\n");
    return 1;
  }
  (void)io.err->Write("run: not available yet\n");
  return 1;
}

}  // namespace quorin::cli
