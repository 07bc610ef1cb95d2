/*
 * Dispatches on the subcommand word and holds the usage text and the option handling of
 * install-systemd. Each handler gets only the words after its subcommand.
 */
#include "cli/commands.h"

#include "base/text.h"
#include "cli/flags.h"
#include "cli/install_systemd.h"

namespace quorin::cli {

// UsageTest pins this text's length at 529 characters, so any change to it, or to the length of
// the version, must be matched there.
std::string UsageText() {
  // clang-format off
  return std::string("quorin-agent ") + kVersion + " (CLI)\n"
      "\n"
      "Usage:\n"
      "  quorin-agent enroll --server <url> --token <enrollmentToken> [--data-dir <path>]\n"
      "  quorin-agent run [--data-dir <path>] [--frpc <path>]\n"
      "  quorin-agent status [--data-dir <path>] [--json]\n"
      "  quorin-agent install-systemd [--binary <path>] [--data-dir <path>] [--user <name>]\n"
      "  quorin-agent version\n"
      "\n"
      "For the Windows tray GUI (no console), use quorin-agent-gui.exe instead.\n"
      "\n"
      "Environment:\n"
      "  QUORIN_AGENT_DATA   Data directory for credentials and frpc config\n"
      "  QUORIN_FRPC_PATH    Path to frpc binary\n";
  // clang-format on
}

int Main(std::span<const std::string> args, const Streams& io) {
  // With no subcommand, the usage goes to Err and the exit status is 2.
  if (args.size() < 2) {
    (void)io.Err->Write(UsageText());
    return 2;
  }
  const std::string& command = args[1];
  // Handlers never see the program name or their own word. "version" ignores whatever follows it.
  std::span<const std::string> rest = args.subspan(2);
  if (command == "enroll") return RunEnroll(rest, io);
  if (command == "run") return RunService(rest, io);
  if (command == "status") return RunStatus(rest, io);
  if (command == "install-systemd") return RunInstallSystemd(rest, io);
  if (command == "version") {
    (void)io.Out->Write(std::string(kVersion) + "\n");
    return 0;
  }
  // Matching is exact, so "-help" and "HELP" fall through to the unknown-command error.
  if (command == "help" || command == "-h" || command == "--help") {
    (void)io.Err->Write(UsageText());
    return 0;
  }
  (void)io.Err->Write("unknown command " + Quote(command) + "\n" + UsageText());
  // The unknown word is quoted before the usage, with exit status 2.
  return 2;
}

int RunInstallSystemd(std::span<const std::string> args, const Streams& io) {
  InstallSystemdOptions options;
  FlagSet flags("install-systemd", io.Err);
  flags.String("binary", "Path to quorin-agent binary", &options.Binary);
  flags.String("data-dir", "Agent data directory", &options.DataDir);
  flags.String("user", "User to run the service", &options.User);
  // A failed parse returns its own status: 0 after -h and 2 for a bad option. InstallSystemd runs
  // only after a successful parse.
  if (auto parsed = flags.Parse(args); !parsed.Ok) return parsed.ExitStatus;
  return InstallSystemd(options, io);
}

}  // namespace quorin::cli
