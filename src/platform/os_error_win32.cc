// Windows error codes in words: the system's English message where there is
// one, cleaned of what only makes sense to the system's own callers.
#include <windows.h>

#include <string>

#include "platform/os_error.h"
#include "platform/utf16_win32.h"

namespace quorin::platform {
namespace {

// The system's message for `code` in `lang`, cleaned; "" when it has none.
// Inserts are left in the text (there are no values to put in) and cleaned
// out after.
std::string formatSystemMessage(DWORD code, DWORD lang) {
  wchar_t buf[512];
  DWORD n =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, lang, buf, 512, nullptr);
  return CleanSystemMessage(FromUtf16(std::wstring_view(buf, n)));
}

}  // namespace

std::string OsErrorText(OsErrorCode code) {
  DWORD c = static_cast<DWORD>(code);
  // English where the system has it, like the rest of the agent's messages.
  std::string text =
      formatSystemMessage(c, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = formatSystemMessage(c, 0);
  if (text.empty()) text = "winapi error #" + std::to_string(c);
  return text;
}

bool IsNotExistCode(OsErrorCode code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
         code == ERROR_BAD_NETPATH;
}

}  // namespace quorin::platform
