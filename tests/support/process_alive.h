// Whether a process that a test had started is still there: the agent must
// leave no child behind, whichever way it ends.
#ifndef QUORIN_TESTS_SUPPORT_PROCESS_ALIVE_H_
#define QUORIN_TESTS_SUPPORT_PROCESS_ALIVE_H_

#include <cstdint>

namespace quorin::test {

// True while process `pid` runs; on POSIX also when it has ended but its
// parent has not yet reaped it.
bool ProcessAlive(int64_t pid);

// True while process `pid` runs; one that has ended counts as gone, reaped
// or not (a grandchild's parent may never reap it).
bool ProcessRunning(int64_t pid);

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_PROCESS_ALIVE_H_
