#include <cerrno>
#include <cstring>
#include <string>

#include "base/text.h"
#include "platform/os_error.h"

namespace quorin::platform {

std::string OsErrorText(OsErrorCode code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  // "No such file or directory" -> "no such file or directory": error texts
  // start in lower case everywhere in the agent.
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

bool IsNotExistCode(OsErrorCode code) {
  return code == ENOENT || code == ENOTDIR;
}

}  // namespace quorin::platform
