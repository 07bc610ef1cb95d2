// The process's standard streams and arguments.
#ifndef QUORIN_PLATFORM_CONSOLE_H_
#define QUORIN_PLATFORM_CONSOLE_H_

#include <string>
#include <vector>

#include "base/writer.h"

namespace quorin::console {

// Writers for standard output and standard error, alive for the whole
// process and safe to use from several threads. A write never waits for the
// stream: it is queued, in order, for a thread that writes it; while nothing
// reads a stream (a pipe whose reader stopped, a paused terminal) what does
// not fit in its queue (1 MiB) is dropped, said once on standard error for
// standard output. On Windows text for a console window is converted from
// UTF-8 so that it shows correctly, and has its escape sequences dropped when
// the console does not process them; redirected output stays raw UTF-8 bytes
// everywhere.
Writer* Stdout();
Writer* Stderr();

// Waits until what was written to both streams has gone out; gives up on a
// stream that takes nothing for a quarter of a second (10 s at most in all).
// The program calls it before it ends. False when something was left.
bool Flush();

// The program name and arguments in UTF-8. On Windows they are read from the
// UTF-16 command line (argv would have lost what the ANSI code page lacks);
// elsewhere they are argv.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Whether standard output and standard error are one object (the same
// console, pipe or file), so that what is written to both shows twice. False
// when either stream is missing.
bool StdoutIsStderr();

// Whether standard output, or standard error, is a terminal (a console
// window on Windows), where colour sequences can render; text for a pipe or
// a file is better without them.
bool StdoutIsTerminal();
bool StderrIsTerminal();

// Lets the console show colour sequences: sets virtual-terminal processing on
// each of standard output and standard error that is a Windows console,
// keeping its other mode bits. Where a console refuses (one older than
// Windows 10), the console writers drop escape sequences instead of showing
// them as text. Nothing to do elsewhere.
void EnableColours();

// Makes writes to a closed pipe fail with an error instead of ending the
// process (POSIX SIGPIPE); nothing to do on Windows.
void IgnoreBrokenPipe();

}  // namespace quorin::console

#endif  // QUORIN_PLATFORM_CONSOLE_H_
