// Errors of the operating system in the wording users of the agent see:
// "open /x/credential.json: no such file or directory". A code that means
// "no such file" gives ErrorKind::kNotExist, so callers can test for it
// through any wrapping.
#ifndef QUORIN_PLATFORM_OS_ERROR_H_
#define QUORIN_PLATFORM_OS_ERROR_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorin::platform {

// An OS error code: errno on POSIX, GetLastError() on Windows.
using OsErrorCode = unsigned long;

// The system's text for `code` (POSIX: strerror with a lower-case first
// letter; Windows: the English system message, cleaned as below).
std::string OsErrorText(OsErrorCode code);

// A system message (FormatMessage with its inserts ignored) as the agent
// shows it: on one line, without a trailing ": " or line break, and without
// the inserts ("%1") that only the system's own callers fill in. The
// message always follows a prefix that names the path or the operation, so
// an insert goes with its clause: "%1 is not a valid Win32 application."
// becomes "not a valid Win32 application." and "Bad EXE format for %1."
// becomes "Bad EXE format."; a sentence whose inserts no rule understands
// ("Insert %2 into drive %1.") goes when another sentence remains, else only
// its inserts go. Empty when nothing is left.
std::string CleanSystemMessage(std::string_view raw);

// Whether `code` says that a file or one of its parent directories is missing.
bool IsNotExistCode(OsErrorCode code);

// "op: text", with the kind that the code implies.
inline Error OsError(std::string_view op, OsErrorCode code) {
  return Error(std::string(op) + ": " + OsErrorText(code),
               IsNotExistCode(code) ? ErrorKind::kNotExist : ErrorKind::kOther);
}

// "op path: text", with the kind that the code implies.
inline Error PathError(std::string_view op, std::string_view path,
                       OsErrorCode code) {
  std::string prefix(op);
  prefix += ' ';
  prefix += path;
  return OsError(prefix, code);
}

}  // namespace quorin::platform

#endif  // QUORIN_PLATFORM_OS_ERROR_H_
