// Removing terminal escape sequences (colours, cursor movement, window
// titles) from text that arrives in pieces: frpc colours its log even when it
// writes to a pipe, and neither a log file nor a console without
// virtual-terminal processing can show the colours.
#ifndef QUORIN_BASE_ANSI_H_
#define QUORIN_BASE_ANSI_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/writer.h"

namespace quorin {

// Drops from a stream of chunks:
//   - CSI sequences: ESC '[', bytes 0x20-0x3F (parameters and intermediates),
//     one final byte 0x40-0x7E;
//   - OSC sequences: ESC ']' up to BEL or ESC '\';
//   - the other escape sequences: ESC, intermediate bytes 0x20-0x2F, one
//     final byte 0x30-0x7E (ESC 'M', ESC '7', ESC '(' 'B', ...).
// Everything else, UTF-8 and line feeds included, is kept. A sequence that a
// byte outside its grammar interrupts (a line feed in a CSI, say) is dropped
// up to that byte, which is then read as text; so is one that runs on for
// more than kMaxSequence bytes, whose following bytes are text again.
class AnsiStripper {
 public:
  static constexpr size_t kMaxSequence = 256;

  // Appends to `out` what `chunk` holds outside escape sequences. A sequence
  // that `chunk` leaves unfinished is remembered, and its rest is dropped from
  // the next chunk.
  void Append(std::string_view chunk, std::string* out);
  std::string Strip(std::string_view chunk) {
    std::string out;
    Append(chunk, &out);
    return out;
  }

 private:
  enum class State : uint8_t {
    kText,
    kEscape,
    kEscapeIntermediate,
    kCsi,
    kOsc
  };

  // Takes byte `c` of the current sequence, or returns false when `c` does not
  // belong to it.
  bool take(unsigned char c);

  State state_ = State::kText;
  size_t length_ = 0;  // bytes of the current sequence so far
};

// Makes another program's text safe to show on the agent's terminal and in
// its log: a C0 control other than tab and line feed, DEL, a C1 control
// (U+0080..U+009F, or such a byte alone), a byte that is not UTF-8, and an
// ESC that does not open a colour sequence (CSI ... 'm') each become U+FFFD,
// so the text cannot move the cursor, rewrite a line or set a title; and a
// line that starts like one of the agent's log records ("time=") starts with
// U+FFFD, so it cannot pass for one. Colour sequences stay when `colours` is
// set and become U+FFFD text otherwise.
// A character or colour sequence that a chunk leaves unfinished waits for
// the next one (a colour sequence longer than kMaxSequence is not one).
class ControlFilter {
 public:
  explicit ControlFilter(bool colours) : colours_(colours) {}
  void Append(std::string_view chunk, std::string* out);

 private:
  // The length of the colour sequence at the start of `s`: 0 when it is
  // none, npos when `s` ends before it could tell.
  static size_t colourLength(std::string_view s);

  const bool colours_;
  bool line_start_ = true;
  std::string held_;  // an unfinished character, sequence or line start
};

// Writes to `out` what is written to it, through a `Filter` (a class with
// Append(chunk, &out)). Safe to use from several threads when `out` is.
template <class Filter>
class FilterWriter : public Writer {
 public:
  template <class... Args>
  explicit FilterWriter(Writer* out, Args&&... filter_args)
      : out_(out), filter_(std::forward<Args>(filter_args)...) {}

  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.clear();
    filter_.Append(data, &text_);
    if (text_.empty()) return {};
    return out_->Write(text_);
  }

 private:
  Writer* out_;
  std::mutex mu_;
  Filter filter_;
  std::string text_;  // reused between writes
};

// Without escape sequences.
using AnsiStripWriter = FilterWriter<AnsiStripper>;
// Through a ControlFilter: FilterWriter's arguments are (out, colours).
using ControlFilterWriter = FilterWriter<ControlFilter>;

}  // namespace quorin

#endif  // QUORIN_BASE_ANSI_H_
