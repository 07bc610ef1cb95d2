/*
 * Write appends caller data to a byte queue in a shared State under one mutex, and the first
 * queued write starts a detached pump thread. The pump swaps out the whole queue, hands it to the
 * real stream with the lock released, then records the bytes written or the first error. Flush
 * waits on the same condition variable and counts a change in written as progress. Because State
 * is held by shared_ptr, the thread keeps it alive after the destructor, which only marks it
 * closed.
 */
#include "base/async_writer.h"

#include <utility>

namespace quorin {

struct AsyncWriter::State {
  Writer* out;
  size_t limit;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::string queue;
  // Needed because the queue is already empty while a chunk is still being written, so Flush
  // checks this too.
  bool writing = false;  // the thread is in a write of the real stream
  bool started = false;
  bool closed = false;  // the writer is gone: the thread ends once idle
  std::optional<Error> failed;
  uint64_t written = 0;  // bytes the real stream has taken
  uint64_t dropped = 0;
};

AsyncWriter::AsyncWriter(Writer* out, size_t limit,
                         std::function<void()> on_first_drop)
    : state_(std::make_shared<State>()),
      on_first_drop_(std::move(on_first_drop)) {
  state_->out = out;
  state_->limit = limit;
}

AsyncWriter::~AsyncWriter() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

Status AsyncWriter::Write(std::string_view data) {
  bool first_drop = false;
  {
    std::lock_guard lock(state_->mu);
    State& s = *state_;
    if (s.failed) return Fail(*s.failed);
    // The whole write is dropped, never split: with limit 10 and 10 bytes queued, any further
    // write is dropped.
    if (s.queue.size() + data.size() > s.limit) {
      first_drop = s.dropped == 0;
      s.dropped += data.size();
    } else {
      s.queue.append(data);
      if (!s.started) {
        s.started = true;
        // Detached: it must not hold up the process's end.
        std::thread(pump, state_).detach();
      }
      s.cv.notify_all();
    }
  }
  // Called after the lock is released, so the callback can call Write or Dropped without blocking
  // on the same mutex.
  if (first_drop && on_first_drop_) on_first_drop_();
  return {};
}

void AsyncWriter::pump(std::shared_ptr<State> s) {
  std::string chunk;
  std::unique_lock lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [&] { return !s->queue.empty() || s->closed; });
    if (s->queue.empty()) return;  // closed and idle
    chunk.clear();
    // Takes every queued byte as one chunk and leaves an empty queue for writers to keep appending
    // to while the lock is released.
    chunk.swap(s->queue);
    s->writing = true;
    lock.unlock();
    Status st = s->out->Write(chunk);
    lock.lock();
    s->writing = false;
    s->written += chunk.size();
    if (!st) {
      s->failed = st.error();
      // Clearing the queue ends any Flush wait, and later Writes return the stored error.
      s->queue.clear();
      s->cv.notify_all();
      return;
    }
    s->cv.notify_all();
  }
}

bool AsyncWriter::Flush(std::chrono::milliseconds idle,
                        std::chrono::milliseconds total) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + total;
  std::unique_lock lock(state_->mu);
  State& s = *state_;
  uint64_t seen = s.written;
  auto progress = Clock::now();
  while ((!s.queue.empty() || s.writing) && !s.failed) {
    const auto now = Clock::now();
    if (now >= end || now - progress >= idle) return false;
    // Wakes at the deadline or when the idle period runs out, whichever comes first, so a stalled
    // stream is noticed without a further notify.
    s.cv.wait_until(lock, std::min(end, progress + idle));
    if (s.written != seen) {
      seen = s.written;
      progress = Clock::now();
    }
  }
  return !s.failed;
}

uint64_t AsyncWriter::Dropped() {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

}  // namespace quorin
