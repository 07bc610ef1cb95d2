// The agent's Main run in-process on a command line, with what it writes
// to standard output and standard error.
#ifndef QUORIN_TESTS_SUPPORT_RUN_MAIN_H_
#define QUORIN_TESTS_SUPPORT_RUN_MAIN_H_

#include <string>
#include <vector>

#include "base/writer.h"
#include "cli/commands.h"

namespace quorin::test {

struct MainOutcome {
  int status;
  std::string out, err;
};

// Main({"quorin-agent", args...}).
inline MainOutcome RunMain(std::vector<std::string> args) {
  args.insert(args.begin(), "quorin-agent");
  StringWriter out, err;
  int status = cli::Main(args, {&out, &err});
  return {status, out.text(), err.text()};
}

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_RUN_MAIN_H_
