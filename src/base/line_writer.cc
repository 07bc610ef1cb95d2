/*
 * Splits each write at its last line feed: everything up to it goes out at once, after any pending
 * start. The rest waits in pending_ until its line ends, shows nothing once escapes are stripped,
 * or grows too long.
 */
#include "base/line_writer.h"

#include "base/ansi.h"

namespace quorin {

LineWriter::~LineWriter() {
  if (!pending_.empty()) (void)out_->Write(pending_ + "\n");
}

Status LineWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  const size_t last = data.rfind('\n');
  if (last != std::string_view::npos) {
    // A moved-from string has an unspecified value, so the clear is needed.
    std::string lines = std::move(pending_);
    pending_.clear();
    lines.append(data.substr(0, last + 1));
    data.remove_prefix(last + 1);
    if (Status st = out_->Write(lines); !st) return st;
  }
  pending_.append(data);
  if (pending_.empty()) return {};
  std::string out;
  if (AnsiStripper().Strip(pending_).empty()) {
    out.swap(pending_);  // invisible: nothing to keep a line for
  } else if (pending_.size() > max_pending_) {
    out.swap(pending_);
    out += '\n';
  } else {
    return {};
  }
  return out_->Write(out);
}

}  // namespace quorin
