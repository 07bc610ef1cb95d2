#include "base/ansi.h"

namespace quorin {

void AnsiStripper::Append(std::string_view chunk, std::string* out) {
  size_t i = 0;
  while (i < chunk.size()) {
    if (state_ == State::kText) {
      size_t esc = chunk.find('\x1b', i);
      if (esc == std::string_view::npos) esc = chunk.size();
      out->append(chunk.substr(i, esc - i));
      if (esc == chunk.size()) return;
      state_ = State::kEscape;
      length_ = 1;
      i = esc + 1;
      continue;
    }
    // A sequence given up or broken off: its bytes so far stay dropped, and
    // this byte is read again as text (or as the ESC of a new sequence).
    if (length_ >= kMaxSequence ||
        !take(static_cast<unsigned char>(chunk[i]))) {
      state_ = State::kText;
      continue;
    }
    ++i;
    ++length_;
  }
}

bool AnsiStripper::take(unsigned char c) {
  const bool intermediate = c >= 0x20 && c <= 0x2F;
  switch (state_) {
    case State::kEscape:
      if (c == '[') {
        state_ = State::kCsi;
      } else if (c == ']') {
        state_ = State::kOsc;
      } else if (intermediate) {
        state_ = State::kEscapeIntermediate;
      } else if (c >= 0x30 && c <= 0x7E) {
        state_ = State::kText;
      } else {
        return false;
      }
      return true;
    case State::kEscapeIntermediate:
      if (c >= 0x30 && c <= 0x7E) {
        state_ = State::kText;
        return true;
      }
      return intermediate;
    case State::kCsi:
      // Parameter and intermediate bytes are taken in any order, as a
      // terminal skips a malformed sequence up to its final byte.
      if (c >= 0x40 && c <= 0x7E) {
        state_ = State::kText;
        return true;
      }
      return c >= 0x20 && c <= 0x3F;
    case State::kOsc:
      if (c == 0x07) {
        state_ = State::kText;
      } else if (c == 0x1B) {
        // Ends the title; ESC '\' is then a two-byte sequence of its own.
        state_ = State::kEscape;
        length_ = 0;
      } else if (c < 0x20 || c == 0x7F) {
        return false;
      }
      return true;
    case State::kText:
      break;
  }
  return false;
}

Status AnsiStripWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  text_.clear();
  stripper_.Append(data, &text_);
  if (text_.empty()) return {};
  return out_->Write(text_);
}

}  // namespace quorin
