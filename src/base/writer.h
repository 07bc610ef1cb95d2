// Byte sinks: where log records, command output and child output go.
#ifndef QUORIN_BASE_WRITER_H_
#define QUORIN_BASE_WRITER_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorin {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails.
  virtual Status Write(std::string_view data) = 0;
};

// Collects everything written into a string; for tests and small captures.
class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    text_.append(data);
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace quorin

#endif  // QUORIN_BASE_WRITER_H_
