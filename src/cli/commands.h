// The command-line front end: dispatch on the subcommand word and the
// handlers of the subcommands. Each handler takes the arguments after its
// word and returns the process's exit status: 0 success, 1 the operation
// failed, 2 usage error.
#ifndef QUORIN_CLI_COMMANDS_H_
#define QUORIN_CLI_COMMANDS_H_

#include <span>
#include <string>

#include "base/version.h"
#include "base/writer.h"

namespace quorin::cli {

// Where a command writes: its result to `out`; usage, option listings and
// error messages to `err`.
struct Streams {
  Writer* out;
  Writer* err;
};

// `args` are the program name and its arguments.
int Main(std::span<const std::string> args, const Streams& io);

int RunEnroll(std::span<const std::string> args, const Streams& io);
int RunService(std::span<const std::string> args, const Streams& io);
int RunInstallSystemd(std::span<const std::string> args, const Streams& io);

// The usage text with the version filled in.
std::string UsageText();

}  // namespace quorin::cli

#endif  // QUORIN_CLI_COMMANDS_H_
