#include "base/ansi.h"

#include "base/text.h"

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

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Bytes a UTF-8 sequence that starts with `lead` has, or 0 for none.
size_t sequenceLength(unsigned char lead) {
  return lead >= 0xC2 && lead <= 0xDF   ? 2
         : lead >= 0xE0 && lead <= 0xEF ? 3
         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                        : 0;
}

// Whether every byte of `s` continues a UTF-8 sequence.
bool continuations(std::string_view s) {
  for (char b : s) {
    if ((static_cast<unsigned char>(b) & 0xC0) != 0x80) return false;
  }
  return true;
}

}  // namespace

size_t ControlFilter::colourLength(std::string_view s) {
  if (s.size() < 2) return std::string_view::npos;
  if (s[1] != '[') return 0;
  for (size_t i = 2; i < s.size() && i < AnsiStripper::kMaxSequence; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c <= 0x3F) continue;
    return c == 'm' ? i + 1 : 0;
  }
  return s.size() < AnsiStripper::kMaxSequence ? std::string_view::npos : 0;
}

void ControlFilter::Append(std::string_view chunk, std::string* out) {
  std::string joined;
  if (!held_.empty()) {
    joined = std::move(held_) + std::string(chunk);
    held_.clear();
    chunk = joined;
  }
  constexpr std::string_view kRecordStart = "time=";
  size_t i = 0;
  while (i < chunk.size()) {
    const auto c = static_cast<unsigned char>(chunk[i]);
    if (line_start_) {
      const std::string_view rest = chunk.substr(i);
      if (rest.size() < kRecordStart.size() && kRecordStart.starts_with(rest)) {
        break;  // too early to tell
      }
      if (rest.starts_with(kRecordStart)) out->append(kReplacement);
      line_start_ = false;
    }
    if ((c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n') {
      out->push_back(static_cast<char>(c));
      line_start_ = c == '\n';
      ++i;
    } else if (c == 0x1B && colours_) {
      const size_t n = colourLength(chunk.substr(i));
      if (n == std::string_view::npos) break;  // wait for the rest
      if (n == 0) {
        out->append(kReplacement);
        ++i;
      } else {
        out->append(chunk.substr(i, n));
        i += n;
      }
    } else if (c < 0x80) {
      out->append(kReplacement);
      ++i;
    } else if (const size_t n = sequenceLength(c);
               n != 0 && chunk.size() - i < n &&
               continuations(chunk.substr(i + 1))) {
      break;  // a character cut by the chunk's end
    } else {
      const DecodedRune d = DecodeRune(chunk.substr(i));
      if (d.Valid && (d.Rune < 0x80 || d.Rune > 0x9F)) {
        out->append(chunk.substr(i, d.Size));
      } else {
        out->append(kReplacement);
      }
      i += d.Size;
    }
  }
  held_.assign(chunk.substr(i));
}

}  // namespace quorin
