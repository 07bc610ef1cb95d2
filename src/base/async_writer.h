// A writer that never holds up its caller, for a stream that nobody may be
// reading (standard output piped to a program that stopped reading, a paused
// terminal): each Write queues its data for a thread of the writer's own,
// which hands it to the real stream in order. What does not fit in the queue
// is dropped, and said once. The thread is never joined: one blocked in the
// real stream for good ends with the process.
#ifndef QUORIN_BASE_ASYNC_WRITER_H_
#define QUORIN_BASE_ASYNC_WRITER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/writer.h"

namespace quorin {

class AsyncWriter : public Writer {
 public:
  static constexpr size_t kQueueLimit = size_t{1} << 20;

  // `out` must live as long as the process (the thread may outlive the
  // writer's owner). `on_first_drop` is called once, from the caller of the
  // Write whose data was first dropped, outside the writer's lock.
  explicit AsyncWriter(Writer* out, size_t limit = kQueueLimit,
                       std::function<void()> on_first_drop = nullptr);
  // Leaves the thread to run out on its own; see above.
  ~AsyncWriter() override;

  // Queues `data`, or drops it when the queue is full. Fails only with the
  // error of an earlier write to the real stream (a closed pipe, say), so
  // that a caller stops sending.
  Status Write(std::string_view data) override;

  // Waits until everything queued has reached the real stream: true then;
  // false once `idle` has passed without the stream taking anything, or
  // `total` in all.
  bool Flush(std::chrono::milliseconds idle, std::chrono::milliseconds total);

  // Bytes dropped so far.
  uint64_t Dropped();

 private:
  struct State;
  static void pump(std::shared_ptr<State> s);

  std::shared_ptr<State> state_;
  const std::function<void()> on_first_drop_;
};

}  // namespace quorin

#endif  // QUORIN_BASE_ASYNC_WRITER_H_
