// The agent's standard streams as the rest of the agent writes them: never
// holding up the caller, whether or not anyone reads them.
#include <chrono>

#include "base/async_writer.h"
#include "platform/console.h"
#include "platform/console_internal.h"

namespace quorin::console {
namespace {

AsyncWriter* stderrQueue() {
  // Never destroyed: its thread may be blocked in the stream at the end.
  static AsyncWriter* w = new AsyncWriter(internal::RawStderr());
  return w;
}

AsyncWriter* stdoutQueue() {
  static AsyncWriter* w = new AsyncWriter(internal::RawStdout(),
                                          AsyncWriter::kQueueLimit, [] {
    (void)stderrQueue()->Write(
        "quorin-agent: nothing reads standard output; what is written to it "
        "is dropped until it is read again\n");
  });
  return w;
}

}  // namespace

Writer* Stdout() { return stdoutQueue(); }
Writer* Stderr() { return stderrQueue(); }

bool Flush() {
  using std::chrono::milliseconds;
  // A reader that takes nothing for this long is gone or paused: the
  // process ends without waiting for it.
  constexpr milliseconds kIdle{250};
  constexpr milliseconds kTotal{10000};
  const bool out = stdoutQueue()->Flush(kIdle, kTotal);
  return stderrQueue()->Flush(kIdle, kTotal) && out;
}

}  // namespace quorin::console
