// The process's standard streams and arguments.
#ifndef QUORIN_PLATFORM_CONSOLE_H_
#define QUORIN_PLATFORM_CONSOLE_H_

#include <string>
#include <vector>

#include "base/writer.h"

namespace quorin::console {

// Writers for standard output and standard error, alive for the whole
// process and safe to use from several threads. On Windows text for a
// console window is converted from UTF-8 so that it shows correctly;
// redirected output stays raw UTF-8 bytes everywhere.
Writer* Stdout();
Writer* Stderr();

// The program name and arguments in UTF-8. On Windows they are read from the
// UTF-16 command line (argv would have lost what the ANSI code page lacks);
// elsewhere they are argv.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Makes writes to a closed pipe fail with an error instead of ending the
// process (POSIX SIGPIPE); nothing to do on Windows.
void IgnoreBrokenPipe();

}  // namespace quorin::console

#endif  // QUORIN_PLATFORM_CONSOLE_H_
