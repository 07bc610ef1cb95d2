// Inside the console module: the process's standard streams as the system
// writes them, blocking, under the queueing writers of console.h. Tests of the
// system's side (console conversion, escape handling) use them directly.
#ifndef QUORIN_PLATFORM_CONSOLE_INTERNAL_H_
#define QUORIN_PLATFORM_CONSOLE_INTERNAL_H_

#include "base/writer.h"

namespace quorin::console::internal {

// Alive for the whole process and safe to use from several threads.
Writer* RawStdout();
Writer* RawStderr();

}  // namespace quorin::console::internal

#endif  // QUORIN_PLATFORM_CONSOLE_INTERNAL_H_
