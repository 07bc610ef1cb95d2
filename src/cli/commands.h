// The command-line front end: dispatch on the subcommand word and the
// handlers of the subcommands. Each handler takes the arguments after its
// word and returns the process's exit status: 0 success, 1 the operation
// failed, 2 usage error.
#ifndef QUORIN_CLI_COMMANDS_H_
#define QUORIN_CLI_COMMANDS_H_

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>

#include "base/version.h"
#include "base/writer.h"
#include "platform/service.h"

namespace quorin::cli {

// Where a command writes: its result to `out`; usage, option listings and
// error messages to `err`.
struct Streams {
  Writer* Out;
  Writer* Err;
};

// `args` are the program name and its arguments.
int Main(std::span<const std::string> args, const Streams& io);

int RunEnroll(std::span<const std::string> args, const Streams& io);
int RunService(std::span<const std::string> args, const Streams& io);
int RunInstallSystemd(std::span<const std::string> args, const Streams& io);
// Exits 0 when an agent runs with every enabled tunnel online, 3 when it runs
// but not all is well, 4 when none runs, 1 when that cannot be told
// (status_view.h).
int RunStatus(std::span<const std::string> args, const Streams& io);

// The usage text with the version filled in.
std::string UsageText();

// `run` under the Windows service control manager (when the manager started
// the process, RunService runs as a service with the same options): the
// service-specific exit codes of a start that failed. `sc query` shows them
// as SERVICE_EXIT_CODE beside WIN32_EXIT_CODE 1066; they are also the event
// identifiers of the event-log records that carry the message.
enum RunStartFailure : uint32_t {
  kBadCommandLine = 1,  // an option the service's command line got wrong
  kNoDataDir = 2,       // the data directory cannot be resolved
  kDataDirInUse = 3,    // another agent runs there, or its lock cannot be had
  kNoCredential = 4,    // not enrolled there, or the credential is unreadable
  kNoFrpc = 5,          // the tunnel client program cannot be found
  kNoLogFile = 6,       // agent.log cannot be opened
};

namespace internal {
// Everything of RunService after the service manager has called back: the
// options from the service's command line, then the loop with its records in
// datadir::kLogFile, RUNNING reported through `session` once the loop runs, until
// `shutdown`. A start that fails is also written to `io.err`. The caller
// reports STOPPED with the outcome.
service::Outcome ServeRun(std::span<const std::string> args, const Streams& io,
                          std::stop_token shutdown, service::Session& session);
}  // namespace internal

}  // namespace quorin::cli

#endif  // QUORIN_CLI_COMMANDS_H_
