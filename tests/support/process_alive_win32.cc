// ProcessAlive on Windows: a wait of no time on the process handle. A
// process that has ended is gone for both functions.
#include <windows.h>

#include "support/process_alive.h"

namespace quorin::test {

bool ProcessAlive(int64_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                         static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

bool ProcessRunning(int64_t pid) { return ProcessAlive(pid); }

}  // namespace quorin::test
