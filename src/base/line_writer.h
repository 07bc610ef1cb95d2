// Passes text on by whole lines, for output that shares a stream with the
// agent's log records: a record then never continues a line of another
// program's. A line whose end has not come yet waits for it; one that grows
// past a bound, or is left when the writer goes, is passed on with a line
// feed of its own. A tail of nothing but escape sequences (frpc's colour
// reset comes right after its line feed) goes on at once: it shows nothing
// and ends a colour that would otherwise run into the next record.
#ifndef QUORIN_BASE_LINE_WRITER_H_
#define QUORIN_BASE_LINE_WRITER_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/writer.h"

namespace quorin {

class LineWriter : public Writer {
 public:
  static constexpr size_t kMaxPending = 64 * 1024;

  explicit LineWriter(std::shared_ptr<Writer> out,
                      size_t max_pending = kMaxPending)
      : out_(std::move(out)), max_pending_(max_pending) {}
  // Passes on a pending partial line, ended.
  ~LineWriter() override;

  Status Write(std::string_view data) override;

 private:
  const std::shared_ptr<Writer> out_;
  const size_t max_pending_;
  std::mutex mu_;
  std::string pending_;  // the start of a line, without its line feed
};

}  // namespace quorin

#endif  // QUORIN_BASE_LINE_WRITER_H_
