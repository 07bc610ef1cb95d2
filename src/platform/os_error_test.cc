#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quorin::platform {
namespace {

TEST(CleanSystemMessageTest, Table) {
  struct Case {
    const char* raw;
    const char* clean;
  } cases[] = {
      {"The system cannot find the file specified.\r\n",
       "The system cannot find the file specified."},
      {"Done. \r\n", "Done."},
      {"The operation failed: \r\n", "The operation failed"},
      {"First line\r\nsecond line.\r\n", "First line second line."},
      // Escapes that FormatMessage leaves alone with its inserts.
      {"100%% sure.%r%nNext.%0 never shown", "100% sure. Next."},
      // The inserts' clauses go: the caller's prefix names the file.
      {"%1 is not a valid Win32 application.\r\n",
       "not a valid Win32 application."},
      {"Bad EXE format for %1.\r\n", "Bad EXE format."},
      {"This version of %1 is not compatible with the version of Windows "
       "you're running. Check your computer's system information.\r\n",
       "This version is not compatible with the version of Windows you're "
       "running. Check your computer's system information."},
      {"The wrong diskette is in the drive.\r\nInsert %2 (Volume Serial "
       "Number: %3) into drive %1.\r\n",
       "The wrong diskette is in the drive."},
      // Alone, a sentence keeps its words without the inserts.
      {"The %1 application cannot be run in Win32 mode.\r\n",
       "The application cannot be run in Win32 mode."},
      {"Cannot run %12 in Win32 mode.", "Cannot run in Win32 mode."},
      {"%1!s! failed: %2!d!\r\n", "failed"},
      {"%1\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanSystemMessage(c.raw), c.clean) << c.raw;
  }
}

#ifdef _WIN32
// The system's own messages, whatever their wording on this system (Windows
// and Wine word them differently), come out clean; some hold inserts.
TEST(OsErrorTextTest, SystemMessagesAreClean) {
  const DWORD codes[] = {ERROR_FILE_NOT_FOUND,
                         ERROR_ACCESS_DENIED,
                         ERROR_WRONG_DISK,
                         ERROR_INVALID_ORDINAL,
                         ERROR_INVALID_EXE_SIGNATURE,
                         ERROR_BAD_EXE_FORMAT,
                         ERROR_EXE_MACHINE_TYPE_MISMATCH,
                         WSAECONNRESET};
  for (DWORD code : codes) {
    std::string text = OsErrorText(code);
    SCOPED_TRACE(std::to_string(code) + ": " + text);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("%\r\n"), std::string::npos);
    EXPECT_FALSE(text.ends_with(' ') || text.ends_with(':'));
  }
  EXPECT_EQ(OsErrorText(0xDEADu), "winapi error #57005");
}
#endif

}  // namespace
}  // namespace quorin::platform
