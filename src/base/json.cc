// The non-template half of the JSON codec: string escaping, key folding and
// the streaming decoder, which drives the record tables of json_impl.h from
// the scanner's events without building a document tree.
#include "base/json.h"

#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "base/json_scan.h"
#include "base/text.h"

namespace quorin::json {
namespace detail {
namespace {

// Replaces `out` with the case-folded form of `key`.
void foldKey(std::string_view key, std::string& out) {
  out.clear();
  for (size_t i = 0; i < key.size();) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(FoldRune(c)));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(key.substr(i));
    AppendRune(out, FoldRune(d.Rune));
    i += d.Size;
  }
}

// ---------------------------------------------------------------------------
// Escaping.

// ASCII bytes written as they are inside a JSON string.
constexpr auto kPlainAscii = [] {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

// The letter after the backslash of the short escapes; 0 for bytes written
// as \u00XX.
constexpr auto kShortEscape = [] {
  std::array<char, 128> letter{};
  letter['"'] = '"';
  letter['\\'] = '\\';
  letter['\n'] = 'n';
  letter['\r'] = 'r';
  letter['\t'] = 't';
  letter['\b'] = 'b';
  letter['\f'] = 'f';
  return letter;
}();

void appendEscapedAscii(std::string& out, unsigned char c) {
  if (const char letter = kShortEscape[c]; letter != 0) {
    const char esc[] = {'\\', letter};
    out.append(esc, sizeof esc);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, sizeof esc);
}

// ---------------------------------------------------------------------------
// Decoding.

const char* kindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kString:
    case ValueKind::kOptString:
      return "text";
    case ValueKind::kInt:
      return "integer";
    case ValueKind::kBool:
    case ValueKind::kOptBool:
      return "boolean";
    case ValueKind::kRecord:
      return "record";
    case ValueKind::kList:
    case ValueKind::kOptList:
      break;
  }
  return "list";
}

// Equal texts. Keys are short: a plain loop beats a call to memcmp.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Objects and arrays open at once, at most; no document of the agent comes
// near it.
constexpr size_t kMaxDepth = 64;

// Receives the scanner's events and stores each value where it belongs.
// Containers being filled sit on a stack of type-erased frames.
class Handler {
 public:
  explicit Handler(const Target& target)
      : root_{target.Out, target.Ops, false},
        strict_(target.DecodeMode == Mode::kStrict) {
    stack_.reserve(16);
  }

  bool OnNull() {
    const Slot slot = nextSlot();
    if (slot.Ptr == nullptr) return true;
    switch (slot.Ops->Kind) {
      case ValueKind::kOptBool:
        static_cast<std::optional<bool>*>(slot.Ptr)->reset();
        break;
      case ValueKind::kOptString:
        static_cast<std::optional<std::string>*>(slot.Ptr)->reset();
        break;
      case ValueKind::kOptList:
        slot.Ops->Reset(slot.Ptr);
        break;
      default:
        break;  // null leaves the member as it was
    }
    return true;
  }

  bool OnBool(bool value) {
    const Slot slot = nextSlot();
    if (slot.Ptr == nullptr) return true;
    switch (slot.Ops->Kind) {
      case ValueKind::kBool:
        *static_cast<bool*>(slot.Ptr) = value;
        return true;
      case ValueKind::kOptBool:
        *static_cast<std::optional<bool>*>(slot.Ptr) = value;
        return true;
      default:
        return mismatch("boolean", slot);
    }
  }

  bool OnInteger(int64_t value) {
    const Slot slot = nextSlot();
    if (slot.Ptr == nullptr) return true;
    if (slot.Ops->Kind != ValueKind::kInt) {
      return mismatch("number " + std::to_string(value), slot);
    }
    *static_cast<int64_t*>(slot.Ptr) = value;
    return true;
  }

  bool OnUnsigned(uint64_t value) {
    const Slot slot = nextSlot();
    if (slot.Ptr == nullptr) return true;
    if (slot.Ops->Kind == ValueKind::kInt &&
        value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *static_cast<int64_t*>(slot.Ptr) = static_cast<int64_t>(value);
      return true;
    }
    std::string text = "number " + std::to_string(value);
    if (slot.Ops->Kind != ValueKind::kInt) return mismatch(text, slot);
    return outOfRange(text, slot);
  }

  // Numbers with a fraction or an exponent, and integers beyond 64 bits.
  bool OnOtherNumber(std::string_view text) {
    const Slot slot = nextSlot();
    if (slot.Ptr == nullptr) return true;
    const std::string what = NumberText(text);
    if (slot.Ops->Kind == ValueKind::kInt &&
        text.find_first_of(".eE") == std::string::npos) {
      return outOfRange(what, slot);
    }
    return mismatch(what, slot);
  }

  bool OnString(std::string_view value) {
    const Slot slot = nextSlot();
    if (slot.Ptr == nullptr) return true;
    switch (slot.Ops->Kind) {
      case ValueKind::kString:
        // Leaner than assign(), which is written for any overlap. (The
        // operation ignores its second argument: GCC 12 passes the
        // capacity there, not the size asked for.)
        static_cast<std::string*>(slot.Ptr)->resize_and_overwrite(
            value.size(), [value](char* p, size_t) {
              std::memcpy(p, value.data(), value.size());
              return value.size();
            });
        return true;
      case ValueKind::kOptString: {
        auto& opt = *static_cast<std::optional<std::string>*>(slot.Ptr);
        if (opt) {
          opt->assign(value);
        } else {
          opt.emplace(value);
        }
        return true;
      }
      default:
        return mismatch("string", slot);
    }
  }

  bool OnStartObject() {
    if (!mayOpen()) return false;
    const Slot slot = nextSlot();
    if (slot.Ptr == nullptr) {
      ++skip_;  // an unknown member's value, or one inside it
      return true;
    }
    if (slot.Ops->Kind != ValueKind::kRecord) return mismatch("object", slot);
    stack_.push_back(
        Frame{slot.Ptr, slot.Ops, &slot.Ops->RecordTable(), nullptr});
    return true;
  }

  bool OnKey(std::string_view name) {
    if (skip_ != 0) return true;
    Frame& frame = stack_.back();
    // Documents mostly keep the declaration order: try the member after the
    // last one first.
    const MemberInfo* hint = nullptr;
    if (frame.Table->Distinct) {
      hint = frame.Member == nullptr ? frame.Table->Members.data()
                                     : frame.Member + 1;
      if (hint == frame.Table->Members.data() + frame.Table->Members.size()) {
        hint = nullptr;
      }
    }
    frame.Member = hint != nullptr && sameText(hint->Key, name)
                       ? hint
                       : findMember(*frame.Table, name);
    if (frame.Member == nullptr && strict_) {
      return refuse("json: unknown field " + QuoteExcerpt(name));
    }
    return true;
  }

  bool OnEndObject() {
    if (skip_ != 0) {
      --skip_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  // `length`: the number of elements when the sender counted them.
  bool OnStartArray(std::size_t length) {
    if (!mayOpen()) return false;
    const Slot slot = nextSlot();
    if (slot.Ptr == nullptr) {
      ++skip_;  // an unknown member's value, or one inside it
      return true;
    }
    void* list;
    const TypeOps* ops;
    switch (slot.Ops->Kind) {
      case ValueKind::kList:
        list = slot.Ptr;
        ops = slot.Ops;
        ops->Clear(list);
        break;
      case ValueKind::kOptList:
        list = slot.Ops->Engage(slot.Ptr);
        ops = slot.Ops->Element;
        break;
      default:
        return mismatch("array", slot);
    }
    if (length != kUnknownLength) ops->Reserve(list, length);
    stack_.push_back(Frame{list, ops, nullptr, nullptr});
    return true;
  }

  // Whether the next value, should it be an array, fills a list of records:
  // then knowing its length first saves growing the list element by element
  // (and the memory that growth touches).
  bool WantsLength() const {
    if (skip_ != 0) return false;
    const TypeOps* ops = root_.Ops;
    if (!stack_.empty()) {
      const Frame& frame = stack_.back();
      if (frame.Table == nullptr) {
        ops = frame.Ops->Element;
      } else if (frame.Member != nullptr) {
        ops = frame.Member->Ops;
      } else {
        return false;
      }
    }
    if (ops->Kind == ValueKind::kOptList) ops = ops->Element;
    return ops->Kind == ValueKind::kList &&
           ops->Element->Kind == ValueKind::kRecord;
  }

  bool OnEndArray() { return OnEndObject(); }

  // The outcome once the scan is over, syntax errors aside.
  Status Outcome() const {
    if (error_) return quorin::Fail(*error_);
    return {};
  }

 private:
  // Whether one more object or array may open. The parser keeps state for
  // every open one, so a document of brackets alone would otherwise cost
  // memory in proportion to its length.
  bool mayOpen() {
    if (stack_.size() + static_cast<size_t>(skip_) < kMaxDepth) return true;
    return refuse("json: nesting too deep (more than " +
                  std::to_string(kMaxDepth) + " levels)");
  }

  // Where the next value goes; ptr is null for a value to skip.
  struct Slot {
    void* Ptr;
    const TypeOps* Ops;
    bool Element;  // a new element of a list
  };

  struct Frame {
    void* Object;              // the record or list being filled
    const TypeOps* Ops;        // its type
    const RecordInfo* Table;   // records: the member table
    const MemberInfo* Member;  // records: the member of the last key
  };

  Slot nextSlot() {
    if (skip_ != 0) return Slot{nullptr, nullptr, false};
    if (stack_.empty()) return root_;
    Frame& frame = stack_.back();
    if (frame.Table != nullptr) {
      if (frame.Member == nullptr) return Slot{nullptr, nullptr, false};
      return Slot{static_cast<char*>(frame.Object) + frame.Member->Offset,
                  frame.Member->Ops, false};
    }
    return Slot{frame.Ops->Append(frame.Object), frame.Ops->Element, true};
  }

  const MemberInfo* findMember(const RecordInfo& record, std::string_view key) {
    for (const MemberInfo& m : record.Members) {
      if (sameText(m.Key, key)) return &m;
    }
    foldKey(key, folded_);
    for (size_t i = 0; i < record.Folded.size(); ++i) {
      if (record.Folded[i] == folded_) return &record.Members[i];
    }
    return nullptr;
  }

  // The member keys from the document's root down to the current value,
  // joined by dots ("tunnels.localPort"); list positions are not named.
  std::string memberPath() const {
    std::string path;
    for (const Frame& frame : stack_) {
      if (frame.Table == nullptr || frame.Member == nullptr) continue;
      if (!path.empty()) path.push_back('.');
      path.append(frame.Member->Key);
    }
    return path;
  }

  // "integer member "version"", "record element of list member "tunnels"",
  // or "record" for the document itself.
  std::string describeTarget(const Slot& slot) const {
    std::string target = kindName(slot.Ops->Kind);
    if (slot.Element) target += " element of list";
    const std::string path = memberPath();
    if (!path.empty()) {
      target += " member ";
      target += Quote(path);
    }
    return target;
  }

  bool mismatch(std::string_view what, const Slot& slot) {
    std::string msg = "json: cannot decode ";
    msg += what;
    msg += " into ";
    msg += describeTarget(slot);
    return refuse(std::move(msg));
  }

  bool outOfRange(std::string_view what, const Slot& slot) {
    std::string msg = "json: ";
    msg += what;
    msg += " out of range for ";
    msg += describeTarget(slot);
    return refuse(std::move(msg));
  }

  bool refuse(std::string msg) {
    error_ = std::move(msg);
    return false;
  }

  const Slot root_;
  const bool strict_;
  std::vector<Frame> stack_;
  int skip_ = 0;  // depth inside a value being skipped
  std::string folded_;
  std::optional<std::string> error_;
};

// Sends each event to a first decoder and, when there is one, to a second
// decoder of the same document. The first one decides: its failure ends the
// scan. A failure of the second only stops its own decoding, so the first
// sees every event of the document, as in a pass of its own.
class Tee {
 public:
  Tee(Handler& first, Handler* second) : first_(first), second_(second) {}

  bool OnNull() {
    return send([](Handler& h) { return h.OnNull(); });
  }
  bool OnBool(bool v) {
    return send([v](Handler& h) { return h.OnBool(v); });
  }
  bool OnInteger(int64_t v) {
    return send([v](Handler& h) { return h.OnInteger(v); });
  }
  bool OnUnsigned(uint64_t v) {
    return send([v](Handler& h) { return h.OnUnsigned(v); });
  }
  bool OnOtherNumber(std::string_view text) {
    return send([text](Handler& h) { return h.OnOtherNumber(text); });
  }
  bool OnString(std::string_view v) {
    return send([v](Handler& h) { return h.OnString(v); });
  }
  bool OnStartObject() {
    return send([](Handler& h) { return h.OnStartObject(); });
  }
  bool OnKey(std::string_view v) {
    return send([v](Handler& h) { return h.OnKey(v); });
  }
  bool OnEndObject() {
    return send([](Handler& h) { return h.OnEndObject(); });
  }
  bool OnStartArray(std::size_t n) {
    return send([n](Handler& h) { return h.OnStartArray(n); });
  }
  bool OnEndArray() {
    return send([](Handler& h) { return h.OnEndArray(); });
  }
  bool WantsLength() const {
    return first_.WantsLength() ||
           (second_ != nullptr && second_->WantsLength());
  }

 private:
  template <class F>
  bool send(F event) {
    if (!event(first_)) return false;
    if (second_ != nullptr && !event(*second_)) second_ = nullptr;
    return true;
  }

  Handler& first_;
  Handler* second_;  // null once it has failed
};

}  // namespace

void FinishRecord(RecordInfo& info) {
  info.Folded.clear();
  info.Folded.reserve(info.Members.size());
  for (const MemberInfo& m : info.Members) {
    foldKey(m.Key, info.Folded.emplace_back());
  }
  info.Distinct = true;
  for (size_t i = 0; i < info.Members.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (info.Members[i].Key == info.Members[j].Key) info.Distinct = false;
    }
  }
}

void AppendInt(std::string& out, int64_t n) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t plain = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kPlainAscii[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + plain, i - plain);
      appendEscapedAscii(out, c);
      plain = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.Valid && d.Rune != 0x2028 && d.Rune != 0x2029) {
      i += d.Size;
      continue;
    }
    out.append(s.data() + plain, i - plain);
    out.append(!d.Valid ? "\\ufffd" : d.Rune == 0x2028 ? "\\u2028" : "\\u2029");
    i += d.Size;
    plain = i;
  }
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
}

BothStatus DecodeValues(std::string_view bytes, const Target& first,
                        const Target* second) {
  try {
    Handler a(first);
    std::optional<Handler> b;
    if (second != nullptr) b.emplace(*second);
    Tee tee(a, b ? &*b : nullptr);
    Scanner<Tee> scanner(bytes, tee);
    if (scanner.Run() == ScanEnd::kMalformed) {
      return {Fail(scanner.Fault()), {}};
    }
    return {a.Outcome(), b ? b->Outcome() : Status()};
  } catch (const std::bad_alloc&) {
    return {Fail("json: out of memory"), {}};
  } catch (const std::exception&) {
    return {Fail("json: invalid JSON input"), {}};
  }
}

}  // namespace detail

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  detail::AppendQuoted(out, s);
  return out;
}

}  // namespace quorin::json
