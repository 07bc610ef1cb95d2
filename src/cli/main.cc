// quorin-agent: the command-line agent.
#include <string>
#include <vector>

#include "base/log.h"
#include "cli/commands.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  quorin::console::IgnoreBrokenPipe();
  // frpc colours its log; a console shows the colours rather than the codes.
  quorin::console::EnableColours();
  quorin::Logger logger(quorin::console::Stderr());
  quorin::SetDefaultLogger(&logger);
  std::vector<std::string> args = quorin::console::CommandLineArgs(argc, argv);
  const int status = quorin::cli::Main(
      args, {quorin::console::Stdout(), quorin::console::Stderr()});
  // What is still queued for the streams goes out, unless nothing takes it.
  quorin::console::Flush();
  return status;
}
