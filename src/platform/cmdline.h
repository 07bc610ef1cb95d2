// Windows command lines. A Windows program receives one command-line string
// and splits it itself (CommandLineToArgvW and the C runtime use the same
// rules), so every argument has to be quoted in the form that splitting
// undoes. Pure text functions on UTF-8, compiled and tested on every host;
// the Windows process launcher converts the result to UTF-16.
#ifndef QUORIN_PLATFORM_CMDLINE_H_
#define QUORIN_PLATFORM_CMDLINE_H_

#include <string>
#include <string_view>
#include <vector>

namespace quorin::cmdline {

// One argument (not the program name) in the form that splitting reads back
// unchanged: bare when it is non-empty and holds no space, tab, line feed,
// vertical tab or double quote; otherwise in double quotes, with every double
// quote escaped by a backslash and the backslashes that precede a double
// quote (or the closing quote) doubled.
std::string QuoteArg(std::string_view arg);

// The program name, which splitting reads without backslash escapes: up to
// the next double quote when it starts with one, else up to the first space
// or tab. It is always written between double quotes; a double quote cannot
// occur in a Windows file name and is dropped.
std::string QuoteProgram(std::string_view program);

// The whole command line: the quoted program name, then each quoted argument,
// separated by single spaces.
std::string Build(std::string_view program,
                  const std::vector<std::string>& args);

// Splits a command line the way CommandLineToArgvW does; the first element is
// the program name. The inverse of Build, for tests and for programs that
// read their own command line.
std::vector<std::string> Split(std::string_view line);

}  // namespace quorin::cmdline

#endif  // QUORIN_PLATFORM_CMDLINE_H_
