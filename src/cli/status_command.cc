// `status`: whether an agent works in the data directory and how it stands,
// from the lock that a running agent holds and the status file it keeps.
// Reading only: nothing is created or changed in the directory.
#include <chrono>
#include <string>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/status_view.h"
#include "datadir/datadir.h"
#include "platform/fs.h"
#include "runtime/status_file.h"

namespace quorin::cli {
namespace {

// Whether another process holds the lock of `dir`. The lock is taken for an
// instant when it is free (datadir::Lock gives a starting agent time to get
// past that instant). A missing lock file means no agent has run there, and
// trying the lock would create it.
Result<StatusFindings> lookAt(const std::string& explicit_dir) {
  auto dir = datadir::Resolve(explicit_dir);
  if (!dir) return Fail(dir.error());
  if (Status st = fs::Stat(*dir); !st) {
    if (!st.error().Is(ErrorKind::kNotExist)) return Fail(st.error());
    return Fail("no agent data in " + *dir +
                ": the directory does not exist (run enroll first, or pass "
                "--data-dir)");
  }
  StatusFindings f;
  f.DataDir = *dir;
  auto running = datadir::AgentRunning(*dir);
  if (!running) return Fail(running.error());
  f.Running = *running;
  auto file = runtime::ReadStatusFile(*dir);
  if (file) {
    f.File = std::move(*file);
  } else if (!file.error().Is(ErrorKind::kNotExist)) {
    return Fail(file.error());
  }
  // An agent marks its file stopped just before it lets go of the lock: one
  // that stopped between the two looks is gone, not starting up.
  if (f.Running && f.File && !f.File->StoppedAt.empty()) {
    running = datadir::AgentRunning(*dir);
    if (!running) return Fail(running.error());
    f.Running = *running;
  }
  return f;
}

}  // namespace

int RunStatus(std::span<const std::string> args, const Streams& io) {
  std::string data_dir;
  bool as_json = false;
  FlagSet flags("status", io.Err);
  flags.String("data-dir", "Agent data directory", &data_dir);
  flags.Bool("json", "Print the status as one JSON object", &as_json);
  if (auto parsed = flags.Parse(args); !parsed.Ok) return parsed.ExitStatus;
  auto found = lookAt(data_dir);
  if (!found) {
    // The path and a decoding error may carry any bytes; a Windows path
    // keeps its backslashes single even then.
    (void)io.Err->Write(QuoteForReaderIfUnprintable(found.error().text()) +
                        "\n");
    return kStatusFailed;
  }
  const StatusVerdict verdict =
      JudgeStatus(*found, std::chrono::system_clock::now());
  (void)io.Out->Write(as_json ? StatusJSON(*found, verdict)
                              : StatusText(*found, verdict));
  return StatusExit(verdict);
}

}  // namespace quorin::cli
