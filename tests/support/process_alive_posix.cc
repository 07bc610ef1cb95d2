// ProcessAlive on POSIX: a signal 0 probe.
#include <signal.h>

#include <cerrno>

#include "support/process_alive.h"

namespace quorin::test {

bool ProcessAlive(int64_t pid) {
  // EPERM: there, but another user's.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace quorin::test
