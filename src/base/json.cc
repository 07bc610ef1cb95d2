// The non-template half of the JSON codec: string escaping, key folding and
// the streaming decoder, which drives the record tables of json_impl.h from
// SAX events without building a document tree. The events come from the
// codec's own scanner, or from nlohmann/json's parser for what the scanner
// does not accept.
#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json_scan.h"
#include "base/text.h"

namespace quorin::json {
namespace detail {
namespace {

// A number as an error text names it: outside input, so a hostile document
// cannot make every record that carries the error huge.
std::string numberText(std::string_view digits) {
  std::string out = "number ";
  out.append(digits.substr(0, kMaxQuotedBytes));
  if (digits.size() > kMaxQuotedBytes) out += "...";
  return out;
}

// ---------------------------------------------------------------------------
// Key folding.

// Unicode simple case folding (CaseFolding.txt, statuses C and S; Unicode
// 15.0): every rune of [first, last] whose distance from `first` is a
// multiple of `stride` folds to itself plus `delta`. The fold target is the
// smallest rune of the rune's case orbit, so "k", "K" and U+212A KELVIN SIGN
// all fold to "K", and "s", "S" and U+017F LONG S to "S". Runes outside the
// table fold to themselves. Generated from ICU's u_foldCase by grouping all
// runes with the same fold and mapping each to the group's minimum.
struct FoldRun {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint8_t stride;
};

// clang-format off
constexpr FoldRun kFoldRuns[] = {
    {0x0061, 0x007A, -32, 1}, {0x00E0, 0x00F6, -32, 1},
    {0x00F8, 0x00FE, -32, 1}, {0x0101, 0x012F, -1, 2}, {0x0133, 0x0137, -1, 2},
    {0x013A, 0x0148, -1, 2}, {0x014B, 0x0177, -1, 2}, {0x0178, 0x0178, -121, 1},
    {0x017A, 0x017E, -1, 2}, {0x017F, 0x017F, -300, 1}, {0x0183, 0x0185, -1, 2},
    {0x0188, 0x0188, -1, 1}, {0x018C, 0x018C, -1, 1}, {0x0192, 0x0192, -1, 1},
    {0x0199, 0x0199, -1, 1}, {0x01A1, 0x01A5, -1, 2}, {0x01A8, 0x01A8, -1, 1},
    {0x01AD, 0x01AD, -1, 1}, {0x01B0, 0x01B0, -1, 1}, {0x01B4, 0x01B6, -1, 2},
    {0x01B9, 0x01B9, -1, 1}, {0x01BD, 0x01BD, -1, 1}, {0x01C5, 0x01C5, -1, 1},
    {0x01C6, 0x01C6, -2, 1}, {0x01C8, 0x01C8, -1, 1}, {0x01C9, 0x01C9, -2, 1},
    {0x01CB, 0x01CB, -1, 1}, {0x01CC, 0x01CC, -2, 1}, {0x01CE, 0x01DC, -1, 2},
    {0x01DD, 0x01DD, -79, 1}, {0x01DF, 0x01EF, -1, 2}, {0x01F2, 0x01F2, -1, 1},
    {0x01F3, 0x01F3, -2, 1}, {0x01F5, 0x01F5, -1, 1}, {0x01F6, 0x01F6, -97, 1},
    {0x01F7, 0x01F7, -56, 1}, {0x01F9, 0x021F, -1, 2},
    {0x0220, 0x0220, -130, 1}, {0x0223, 0x0233, -1, 2}, {0x023C, 0x023C, -1, 1},
    {0x023D, 0x023D, -163, 1}, {0x0242, 0x0242, -1, 1},
    {0x0243, 0x0243, -195, 1}, {0x0247, 0x024F, -1, 2},
    {0x0253, 0x0253, -210, 1}, {0x0254, 0x0254, -206, 1},
    {0x0256, 0x0257, -205, 1}, {0x0259, 0x0259, -202, 1},
    {0x025B, 0x025B, -203, 1}, {0x0260, 0x0260, -205, 1},
    {0x0263, 0x0263, -207, 1}, {0x0268, 0x0268, -209, 1},
    {0x0269, 0x0269, -211, 1}, {0x026F, 0x026F, -211, 1},
    {0x0272, 0x0272, -213, 1}, {0x0275, 0x0275, -214, 1},
    {0x0280, 0x0280, -218, 1}, {0x0283, 0x0283, -218, 1},
    {0x0288, 0x0288, -218, 1}, {0x0289, 0x0289, -69, 1},
    {0x028A, 0x028B, -217, 1}, {0x028C, 0x028C, -71, 1},
    {0x0292, 0x0292, -219, 1}, {0x0371, 0x0373, -1, 2}, {0x0377, 0x0377, -1, 1},
    {0x0399, 0x0399, -84, 1}, {0x039C, 0x039C, -743, 1},
    {0x03AC, 0x03AC, -38, 1}, {0x03AD, 0x03AF, -37, 1},
    {0x03B1, 0x03B8, -32, 1}, {0x03B9, 0x03B9, -116, 1},
    {0x03BA, 0x03BB, -32, 1}, {0x03BC, 0x03BC, -775, 1},
    {0x03BD, 0x03C1, -32, 1}, {0x03C2, 0x03C2, -31, 1},
    {0x03C3, 0x03CB, -32, 1}, {0x03CC, 0x03CC, -64, 1},
    {0x03CD, 0x03CE, -63, 1}, {0x03D0, 0x03D0, -62, 1},
    {0x03D1, 0x03D1, -57, 1}, {0x03D5, 0x03D5, -47, 1},
    {0x03D6, 0x03D6, -54, 1}, {0x03D7, 0x03D7, -8, 1}, {0x03D9, 0x03EF, -1, 2},
    {0x03F0, 0x03F0, -86, 1}, {0x03F1, 0x03F1, -80, 1},
    {0x03F3, 0x03F3, -116, 1}, {0x03F4, 0x03F4, -92, 1},
    {0x03F5, 0x03F5, -96, 1}, {0x03F8, 0x03F8, -1, 1}, {0x03F9, 0x03F9, -7, 1},
    {0x03FB, 0x03FB, -1, 1}, {0x03FD, 0x03FF, -130, 1},
    {0x0430, 0x044F, -32, 1}, {0x0450, 0x045F, -80, 1}, {0x0461, 0x0481, -1, 2},
    {0x048B, 0x04BF, -1, 2}, {0x04C2, 0x04CE, -1, 2}, {0x04CF, 0x04CF, -15, 1},
    {0x04D1, 0x052F, -1, 2}, {0x0561, 0x0586, -48, 1}, {0x13F8, 0x13FD, -8, 1},
    {0x1C80, 0x1C80, -6254, 1}, {0x1C81, 0x1C81, -6253, 1},
    {0x1C82, 0x1C82, -6244, 1}, {0x1C83, 0x1C84, -6242, 1},
    {0x1C85, 0x1C85, -6243, 1}, {0x1C86, 0x1C86, -6236, 1},
    {0x1C87, 0x1C87, -6181, 1}, {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1}, {0x1E01, 0x1E95, -1, 2},
    {0x1E9B, 0x1E9B, -59, 1}, {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA1, 0x1EFF, -1, 2}, {0x1F08, 0x1F0F, -8, 1}, {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1}, {0x1F38, 0x1F3F, -8, 1}, {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2}, {0x1F68, 0x1F6F, -8, 1}, {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1}, {0x1FA8, 0x1FAF, -8, 1}, {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1}, {0x1FBC, 0x1FBC, -9, 1},
    {0x1FBE, 0x1FBE, -7289, 1}, {0x1FC8, 0x1FCB, -86, 1},
    {0x1FCC, 0x1FCC, -9, 1}, {0x1FD8, 0x1FD9, -8, 1}, {0x1FDA, 0x1FDB, -100, 1},
    {0x1FE8, 0x1FE9, -8, 1}, {0x1FEA, 0x1FEB, -112, 1}, {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1}, {0x1FFA, 0x1FFB, -126, 1},
    {0x1FFC, 0x1FFC, -9, 1}, {0x2126, 0x2126, -7549, 1},
    {0x212A, 0x212A, -8415, 1}, {0x212B, 0x212B, -8294, 1},
    {0x214E, 0x214E, -28, 1}, {0x2170, 0x217F, -16, 1}, {0x2184, 0x2184, -1, 1},
    {0x24D0, 0x24E9, -26, 1}, {0x2C30, 0x2C5F, -48, 1}, {0x2C61, 0x2C61, -1, 1},
    {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1},
    {0x2C64, 0x2C64, -10727, 1}, {0x2C65, 0x2C65, -10795, 1},
    {0x2C66, 0x2C66, -10792, 1}, {0x2C68, 0x2C6C, -1, 2},
    {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1},
    {0x2C73, 0x2C73, -1, 1}, {0x2C76, 0x2C76, -1, 1},
    {0x2C7E, 0x2C7F, -10815, 1}, {0x2C81, 0x2CE3, -1, 2},
    {0x2CEC, 0x2CEE, -1, 2}, {0x2CF3, 0x2CF3, -1, 1},
    {0x2D00, 0x2D25, -7264, 1}, {0x2D27, 0x2D27, -7264, 1},
    {0x2D2D, 0x2D2D, -7264, 1}, {0xA641, 0xA649, -1, 2},
    {0xA64A, 0xA64A, -35266, 1}, {0xA64B, 0xA64B, -35267, 1},
    {0xA64D, 0xA66D, -1, 2}, {0xA681, 0xA69B, -1, 2}, {0xA723, 0xA72F, -1, 2},
    {0xA733, 0xA76F, -1, 2}, {0xA77A, 0xA77C, -1, 2},
    {0xA77D, 0xA77D, -35332, 1}, {0xA77F, 0xA787, -1, 2},
    {0xA78C, 0xA78C, -1, 1}, {0xA78D, 0xA78D, -42280, 1},
    {0xA791, 0xA793, -1, 2}, {0xA797, 0xA7A9, -1, 2},
    {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1},
    {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1},
    {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7B5, 0xA7C3, -1, 2}, {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1},
    {0xA7C8, 0xA7CA, -1, 2}, {0xA7D1, 0xA7D1, -1, 1}, {0xA7D7, 0xA7D9, -1, 2},
    {0xA7F6, 0xA7F6, -1, 1}, {0xAB53, 0xAB53, -928, 1},
    {0xAB70, 0xABBF, -38864, 1}, {0xFF41, 0xFF5A, -32, 1},
    {0x10428, 0x1044F, -40, 1}, {0x104D8, 0x104FB, -40, 1},
    {0x10597, 0x105A1, -39, 1}, {0x105A3, 0x105B1, -39, 1},
    {0x105B3, 0x105B9, -39, 1}, {0x105BB, 0x105BC, -39, 1},
    {0x10CC0, 0x10CF2, -64, 1}, {0x118C0, 0x118DF, -32, 1},
    {0x16E60, 0x16E7F, -32, 1}, {0x1E922, 0x1E943, -34, 1},
};
// clang-format on

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  const FoldRun* end = std::end(kFoldRuns);
  const FoldRun* run = std::upper_bound(
      std::begin(kFoldRuns), end, r,
      [](char32_t v, const FoldRun& f) { return v < f.first; });
  if (run == std::begin(kFoldRuns)) return r;
  --run;
  if (r > run->last || (r - run->first) % run->stride != 0) return r;
  return static_cast<char32_t>(static_cast<int32_t>(r) + run->delta);
}

// Replaces `out` with the folded form of `key`.
void FoldKey(std::string_view key, std::string& out) {
  out.clear();
  for (size_t i = 0; i < key.size();) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(FoldRune(c)));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(key.substr(i));
    AppendRune(out, FoldRune(d.rune));
    i += d.size;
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

void AppendEscapedAscii(std::string& out, unsigned char c) {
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

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kString:
    case Kind::kOptString:
      return "text";
    case Kind::kInt:
      return "integer";
    case Kind::kBool:
    case Kind::kOptBool:
      return "boolean";
    case Kind::kRecord:
      return "record";
    case Kind::kList:
    case Kind::kOptList:
      break;
  }
  return "list";
}

// Equal texts. Keys are short: a plain loop beats a call to memcmp.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// What nlohmann reported about a syntax error.
struct SyntaxFault {
  size_t position = 0;  // characters read, including the one at fault
  int id = 0;           // nlohmann's exception id
  std::string token;    // the token as nlohmann read it
  std::string what;     // nlohmann's exception text
};

// Objects and arrays open at once, at most; no document of the agent comes
// near it.
constexpr size_t kMaxDepth = 64;

// Receives the parser's events and stores each value where it belongs.
// Containers being filled sit on a stack of type-erased frames. The events
// are nlohmann's SAX interface; the codec's own scanner sends the same ones.
class Handler {
 public:
  using Json = nlohmann::json;

  explicit Handler(const Target& target)
      : root_{target.out, target.ops, false},
        strict_(target.mode == Mode::kStrict) {
    stack_.reserve(16);
  }

  // A decoder for a slice of the list of records that `parent` has open
  // and sized (SizeList): its values fill the elements from `first` on.
  Handler(const Handler& parent, size_t first)
      : root_(parent.root_), strict_(parent.strict_), stack_(parent.stack_) {
    stack_.back().next = first;
  }

  bool null() {
    const Slot slot = Next();
    if (slot.ptr == nullptr) return true;
    switch (slot.ops->kind) {
      case Kind::kOptBool:
        static_cast<std::optional<bool>*>(slot.ptr)->reset();
        break;
      case Kind::kOptString:
        static_cast<std::optional<std::string>*>(slot.ptr)->reset();
        break;
      case Kind::kOptList:
        slot.ops->reset(slot.ptr);
        break;
      default:
        break;  // null leaves the member as it was
    }
    return true;
  }

  bool boolean(bool value) {
    const Slot slot = Next();
    if (slot.ptr == nullptr) return true;
    switch (slot.ops->kind) {
      case Kind::kBool:
        *static_cast<bool*>(slot.ptr) = value;
        return true;
      case Kind::kOptBool:
        *static_cast<std::optional<bool>*>(slot.ptr) = value;
        return true;
      default:
        return Mismatch("boolean", slot);
    }
  }

  bool number_integer(Json::number_integer_t value) {
    const Slot slot = Next();
    if (slot.ptr == nullptr) return true;
    if (slot.ops->kind != Kind::kInt) {
      return Mismatch("number " + std::to_string(value), slot);
    }
    *static_cast<int64_t*>(slot.ptr) = value;
    return true;
  }

  bool number_unsigned(Json::number_unsigned_t value) {
    const Slot slot = Next();
    if (slot.ptr == nullptr) return true;
    if (slot.ops->kind == Kind::kInt &&
        value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *static_cast<int64_t*>(slot.ptr) = static_cast<int64_t>(value);
      return true;
    }
    std::string text = "number " + std::to_string(value);
    if (slot.ops->kind != Kind::kInt) return Mismatch(text, slot);
    return OutOfRange(text, slot);
  }

  // Numbers with a fraction or an exponent, and integers beyond 64 bits.
  bool number_float(Json::number_float_t, std::string_view text) {
    const Slot slot = Next();
    if (slot.ptr == nullptr) return true;
    const std::string what = numberText(text);
    if (slot.ops->kind == Kind::kInt &&
        text.find_first_of(".eE") == std::string::npos) {
      return OutOfRange(what, slot);
    }
    return Mismatch(what, slot);
  }

  bool string(std::string_view value) {
    const Slot slot = Next();
    if (slot.ptr == nullptr) return true;
    switch (slot.ops->kind) {
      case Kind::kString:
        // Leaner than assign(), which is written for any overlap. (The
        // operation ignores its second argument: GCC 12 passes the
        // capacity there, not the size asked for.)
        static_cast<std::string*>(slot.ptr)->resize_and_overwrite(
            value.size(), [value](char* p, size_t) {
              std::memcpy(p, value.data(), value.size());
              return value.size();
            });
        return true;
      case Kind::kOptString: {
        auto& opt = *static_cast<std::optional<std::string>*>(slot.ptr);
        if (opt) {
          opt->assign(value);
        } else {
          opt.emplace(value);
        }
        return true;
      }
      default:
        return Mismatch("string", slot);
    }
  }

  bool start_object(std::size_t) {
    if (!Deeper()) return false;
    const Slot slot = Next();
    if (slot.ptr == nullptr) {
      ++skip_;  // an unknown member's value, or one inside it
      return true;
    }
    if (slot.ops->kind != Kind::kRecord) return Mismatch("object", slot);
    stack_.push_back(Frame{slot.ptr, slot.ops, &slot.ops->record(), nullptr});
    return true;
  }

  bool key(std::string_view name) {
    if (skip_ != 0) return true;
    Frame& frame = stack_.back();
    // Documents mostly keep the declaration order: try the member after the
    // last one first.
    const MemberInfo* hint = nullptr;
    if (frame.record->distinct) {
      hint = frame.member == nullptr ? frame.record->members.data()
                                     : frame.member + 1;
      if (hint == frame.record->members.data() + frame.record->members.size()) {
        hint = nullptr;
      }
    }
    frame.member = hint != nullptr && SameText(hint->key, name)
                       ? hint
                       : Find(*frame.record, name);
    if (frame.member == nullptr && strict_) {
      return Fail("json: unknown field " + QuoteExcerpt(name));
    }
    return true;
  }

  bool end_object() {
    if (skip_ != 0) {
      --skip_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  // `length`: the number of elements when the sender counted them.
  bool start_array(std::size_t length) {
    if (!Deeper()) return false;
    const Slot slot = Next();
    if (slot.ptr == nullptr) {
      ++skip_;  // an unknown member's value, or one inside it
      return true;
    }
    void* list;
    const TypeOps* ops;
    switch (slot.ops->kind) {
      case Kind::kList:
        list = slot.ptr;
        ops = slot.ops;
        ops->clear(list);
        break;
      case Kind::kOptList:
        list = slot.ops->engage(slot.ptr);
        ops = slot.ops->elem;
        break;
      default:
        return Mismatch("array", slot);
    }
    if (length != kUnknownLength) ops->reserve(list, length);
    stack_.push_back(Frame{list, ops, nullptr, nullptr});
    return true;
  }

  bool Skipping() const { return skip_ != 0; }

  // Whether the value just opened is a list of records (which a Tee may
  // decode in slices).
  bool InRecordList() const {
    if (skip_ != 0 || stack_.empty()) return false;
    const Frame& frame = stack_.back();
    return frame.record == nullptr && frame.ops->elem->kind == Kind::kRecord;
  }

  // Gives the open list `n` default elements, for slices to fill.
  void SizeList(size_t n) {
    const Frame& frame = stack_.back();
    frame.ops->resize(frame.object, n);
  }

  // Takes on the failure of a slice decoder.
  void Adopt(std::string error) { error_ = std::move(error); }

  // Whether the next value, should it be an array, fills a list of records:
  // then knowing its length first saves growing the list element by element
  // (and the memory that growth touches).
  bool WantsLength() const {
    if (skip_ != 0) return false;
    const TypeOps* ops = root_.ops;
    if (!stack_.empty()) {
      const Frame& frame = stack_.back();
      if (frame.record == nullptr) {
        ops = frame.ops->elem;
      } else if (frame.member != nullptr) {
        ops = frame.member->ops;
      } else {
        return false;
      }
    }
    if (ops->kind == Kind::kOptList) ops = ops->elem;
    return ops->kind == Kind::kList && ops->elem->kind == Kind::kRecord;
  }

  bool end_array() { return end_object(); }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    syntax_ = SyntaxFault{position, ex.id, last_token, ex.what()};
    return false;
  }

  // The error after the parser stopped: ours, or a syntax error.
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<SyntaxFault>& syntax() const { return syntax_; }
  // The error of a decoder that never hears of syntax errors.
  Status status() const {
    if (error_) return quorin::Fail(*error_);
    return {};
  }

 private:
  // Whether one more object or array may open. The parser keeps state for
  // every open one, so a document of brackets alone would otherwise cost
  // memory in proportion to its length.
  bool Deeper() {
    if (stack_.size() + static_cast<size_t>(skip_) < kMaxDepth) return true;
    return Fail("json: nesting too deep (more than " +
                std::to_string(kMaxDepth) + " levels)");
  }

  // Where the next value goes; ptr is null for a value to skip.
  struct Slot {
    void* ptr;
    const TypeOps* ops;
    bool element;  // a new element of a list
  };

  static constexpr size_t kAppend = static_cast<size_t>(-1);

  struct Frame {
    void* object;              // the record or list being filled
    const TypeOps* ops;        // its type
    const RecordInfo* record;  // records: the member table
    const MemberInfo* member;  // records: the member of the last key
    size_t next = kAppend;     // lists: the element for the next value,
                               // or kAppend for a new one at the end
  };

  Slot Next() {
    if (skip_ != 0) return Slot{nullptr, nullptr, false};
    if (stack_.empty()) return root_;
    Frame& frame = stack_.back();
    if (frame.record != nullptr) {
      if (frame.member == nullptr) return Slot{nullptr, nullptr, false};
      return Slot{static_cast<char*>(frame.object) + frame.member->offset,
                  frame.member->ops, false};
    }
    void* element = frame.next == kAppend
                        ? frame.ops->append(frame.object)
                        : frame.ops->at(frame.object, frame.next++);
    return Slot{element, frame.ops->elem, true};
  }

  const MemberInfo* Find(const RecordInfo& record, std::string_view key) {
    for (const MemberInfo& m : record.members) {
      if (SameText(m.key, key)) return &m;
    }
    FoldKey(key, folded_);
    for (size_t i = 0; i < record.folded.size(); ++i) {
      if (record.folded[i] == folded_) return &record.members[i];
    }
    return nullptr;
  }

  // The member keys from the document's root down to the current value,
  // joined by dots ("tunnels.localPort"); list positions are not named.
  std::string Path() const {
    std::string path;
    for (const Frame& frame : stack_) {
      if (frame.record == nullptr || frame.member == nullptr) continue;
      if (!path.empty()) path.push_back('.');
      path.append(frame.member->key);
    }
    return path;
  }

  // "integer member "version"", "record element of list member "tunnels"",
  // or "record" for the document itself.
  std::string Target(const Slot& slot) const {
    std::string target = KindName(slot.ops->kind);
    if (slot.element) target += " element of list";
    const std::string path = Path();
    if (!path.empty()) {
      target += " member ";
      target += Quote(path);
    }
    return target;
  }

  bool Mismatch(std::string_view what, const Slot& slot) {
    std::string msg = "json: cannot decode ";
    msg += what;
    msg += " into ";
    msg += Target(slot);
    return Fail(std::move(msg));
  }

  bool OutOfRange(std::string_view what, const Slot& slot) {
    std::string msg = "json: ";
    msg += what;
    msg += " out of range for ";
    msg += Target(slot);
    return Fail(std::move(msg));
  }

  bool Fail(std::string msg) {
    error_ = std::move(msg);
    return false;
  }

  const Slot root_;
  const bool strict_;
  std::vector<Frame> stack_;
  int skip_ = 0;  // depth inside a value being skipped
  std::string folded_;
  std::optional<std::string> error_;
  std::optional<SyntaxFault> syntax_;
};

// The parser's events, each passed on by Derived::Send(event), which
// decides which decoders receive it and what the parser hears back.
template <class Derived>
class ForwardEvents {
 public:
  using Json = nlohmann::json;

  bool null() {
    return Send([](Handler& h) { return h.null(); });
  }
  bool boolean(bool v) {
    return Send([v](Handler& h) { return h.boolean(v); });
  }
  bool number_integer(Json::number_integer_t v) {
    return Send([v](Handler& h) { return h.number_integer(v); });
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return Send([v](Handler& h) { return h.number_unsigned(v); });
  }
  bool number_float(Json::number_float_t v, std::string_view text) {
    return Send([v, text](Handler& h) { return h.number_float(v, text); });
  }
  bool string(std::string_view v) {
    return Send([v](Handler& h) { return h.string(v); });
  }
  bool binary(Json::binary_t&) { return true; }  // not produced for text
  bool start_object(std::size_t n) {
    return Send([n](Handler& h) { return h.start_object(n); });
  }
  bool key(std::string_view v) {
    return Send([v](Handler& h) { return h.key(v); });
  }
  bool end_object() {
    return Send([](Handler& h) { return h.end_object(); });
  }
  bool start_array(std::size_t n) {
    return Send([n](Handler& h) { return h.start_array(n); });
  }
  bool end_array() {
    return Send([](Handler& h) { return h.end_array(); });
  }

 private:
  template <class F>
  bool Send(F event) {
    return static_cast<Derived*>(this)->Send(event);
  }
};

// Sends a slice's events to its decoder. A slice of the first decoder's list
// stops at that decoder's failure, as the whole parse would; a slice of the
// second decoder's list goes on to its end after a failure, without the
// decoder, so that its syntax is still checked for the first one.
class SliceSax : public ForwardEvents<SliceSax> {
 public:
  SliceSax(Handler& handler, bool first) : handler_(handler), first_(first) {}

  bool WantsLength() const { return !failed_ && handler_.WantsLength(); }
  Taken TakeElements(ListText&) { return Taken::kNo; }

 private:
  friend class ForwardEvents<SliceSax>;

  template <class F>
  bool Send(F event) {
    if (failed_) return true;
    if (event(handler_)) return true;
    failed_ = true;
    return !first_;
  }

  Handler& handler_;
  const bool first_;
  bool failed_ = false;
};

// A long list of records is cut into slices at element boundaries, each
// decoded by its own scanner and handler straight into its own elements
// (the list is sized first), all but the first slice on threads of their
// own. A slice takes this much input at least, and there are this many
// slices at most: a 3 MB list of 20,000 tunnels decodes in 8 slices about
// 3 ms sooner than in 4, and the threads' memory does not show in the
// agent's peak.
constexpr size_t kSliceBytes = 128 * 1024;
constexpr size_t kMaxSlices = 8;

// Where [begin, end) may be cut into `slices` slices of elements: the comma
// of a "}, {" found going forward from evenly spaced points. Only a guess
// (the text may be inside a string, or in no list at all) that measuring
// the slices confirms or refutes.
std::vector<const char*> GuessCuts(const char* begin, const char* end,
                                   size_t slices) {
  std::vector<const char*> cuts;
  for (size_t k = 1; k < slices; ++k) {
    const char* p = begin + static_cast<size_t>(end - begin) / slices * k;
    if (!cuts.empty() && p <= cuts.back()) p = cuts.back() + 1;
    for (;;) {
      p = static_cast<const char*>(
          std::memchr(p, '}', static_cast<size_t>(end - p)));
      if (p == nullptr) return cuts;
      const char* q = p + 1;
      while (q != end && IsBlank(*q)) ++q;
      if (q != end && *q == ',') {
        const char* comma = q++;
        while (q != end && IsBlank(*q)) ++q;
        if (q != end && *q == '{') {
          cuts.push_back(comma);
          break;
        }
      }
      ++p;
    }
  }
  return cuts;
}

// Runs work(k) for each k < n: work(0) on this thread, the others on threads
// of their own (or on this one, should a thread not start). Returns when all
// are done.
template <class F>
void RunEach(size_t n, const F& work) {
  std::vector<std::thread> threads;
  threads.reserve(n);
  size_t started = 1;
  try {
    for (; started < n; ++started) threads.emplace_back(work, started);
  } catch (const std::system_error&) {
    // No more threads: this one does the rest.
  }
  work(0);
  for (size_t k = started; k < n; ++k) work(k);
  for (std::thread& t : threads) t.join();
}

// Sends each event to a first decoder and, when there is one, to a second
// decoder of the same document. The first one decides: its failure ends the
// parse. A failure of the second only stops its own decoding, so the first
// sees every event of the document, as in a pass of its own.
class Tee : public ForwardEvents<Tee> {
 public:
  Tee(Handler& first, Handler* second) : first_(first), second_(second) {}

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    return first_.parse_error(position, last_token, ex);
  }
  bool WantsLength() const {
    return first_.WantsLength() ||
           (second_ != nullptr && second_->WantsLength());
  }

  // Decodes the elements of a long list of records in slices, when one
  // decoder has it open and the other (if any) is skipping it. The slices
  // are guessed, then measured in parallel: a guess that does not hold up
  // leaves the list to the scanner (and no more guessing in this document,
  // so that lists within lists cost one such walk at most). The slices'
  // outcomes are taken in document order, as one pass would meet them: a
  // slice that is not accepted sends the whole document to nlohmann's
  // parser; the first failure of a decoder is its failure (the first
  // decoder's ends the parse, the second's only its decoding).
  Taken TakeElements(ListText& list) {
    Handler* target;
    if (first_.InRecordList() && (second_ == nullptr || second_->Skipping())) {
      target = &first_;
    } else if (second_ != nullptr && second_->InRecordList() &&
               first_.Skipping()) {
      target = second_;
    } else {
      return Taken::kNo;
    }
    if (!guess_) return Taken::kNo;
    const size_t bytes = static_cast<size_t>(list.end - list.begin);
    const std::vector<const char*> cuts = GuessCuts(
        list.begin, list.end, std::min(kMaxSlices, bytes / kSliceBytes));
    if (cuts.empty()) return Taken::kNo;

    struct Slice {
      const char* from;
      const char* to;  // the last slice: the end of the input
      Measured measured;
      size_t first = 0;  // its first element
      ScanEnd end = ScanEnd::kDone;
      std::optional<std::string> error;
      std::exception_ptr thrown;
    };
    const size_t n = cuts.size() + 1;
    std::vector<Slice> slices(n);
    for (size_t k = 0; k < n; ++k) {
      slices[k].from = k == 0 ? list.begin : cuts[k - 1] + 1;
      slices[k].to = k + 1 == n ? list.end : cuts[k];
    }
    RunEach(n, [&slices, n](size_t k) {
      slices[k].measured =
          MeasureElements(slices[k].from, slices[k].to, k + 1 == n);
    });
    size_t count = 0;
    for (Slice& slice : slices) {
      if (!slice.measured.ok) {
        guess_ = false;
        return Taken::kNo;
      }
      slice.first = count;
      count += slice.measured.count;
    }
    list.close = slices.back().measured.close;
    slices.back().to = list.close;

    target->SizeList(count);
    const bool first = target == &first_;
    RunEach(n, [&slices, target, first](size_t k) {
      Slice& slice = slices[k];
      try {
        Handler handler(*target, slice.first);
        SliceSax sax(handler, first);
        const std::string_view text(slice.from,
                                    static_cast<size_t>(slice.to - slice.from));
        slice.end = Scanner<SliceSax>(text, sax).Elements(slice.measured.count);
        slice.error = handler.error();
      } catch (...) {
        slice.thrown = std::current_exception();
      }
    });

    bool second_failed = false;
    for (const Slice& slice : slices) {
      if (slice.end == ScanEnd::kMalformed) return Taken::kMalformed;
      if (second_failed) continue;
      if (slice.thrown) std::rethrow_exception(slice.thrown);
      if (!slice.error) continue;
      target->Adopt(*slice.error);
      if (first) return Taken::kStopped;
      second_ = nullptr;
      second_failed = true;
    }
    return Taken::kAll;
  }

 private:
  friend class ForwardEvents<Tee>;

  template <class F>
  bool Send(F event) {
    if (!event(first_)) return false;
    if (second_ != nullptr && !event(*second_)) second_ = nullptr;
    return true;
  }

  Handler& first_;
  Handler* second_;    // null once it has failed
  bool guess_ = true;  // whether TakeElements may still guess slices
};

// One read of the document: fresh decoders for the targets, fed by a Tee.
struct Pass {
  Pass(const Target& first_target, const Target* second_target)
      : first(first_target),
        second(second_target != nullptr
                   ? std::optional<Handler>(std::in_place, *second_target)
                   : std::nullopt),
        tee(first, second ? &*second : nullptr) {}

  // The decoders' outcomes when the parse ended without a syntax error.
  BothStatus Outcome() const {
    return {first.status(), second ? second->status() : Status()};
  }

  Handler first;
  std::optional<Handler> second;
  Tee tee;
};

// nlohmann's description of a syntax error without its prefixes and without
// the token dump: "invalid literal; expected end of input".
std::string SyntaxDetail(std::string_view what) {
  if (size_t p = what.find("] "); p != std::string_view::npos) {
    what.remove_prefix(p + 2);
  }
  if (what.starts_with("parse error")) {
    if (size_t p = what.find(": "); p != std::string_view::npos) {
      what.remove_prefix(p + 2);
    }
  }
  if (what.starts_with("syntax error")) {
    if (size_t p = what.find(" - "); p != std::string_view::npos) {
      what.remove_prefix(p + 3);
    }
  }
  constexpr std::string_view kLastRead = "; last read: '";
  const size_t last_read = what.find(kLastRead);
  if (last_read == std::string_view::npos) return std::string(what);
  std::string detail(what.substr(0, last_read));
  constexpr std::string_view kExpected = "'; expected ";
  const size_t expected = what.rfind(kExpected);
  if (expected != std::string_view::npos &&
      expected >= last_read + kLastRead.size()) {
    detail.append(what.substr(expected + 1));
  }
  return detail;
}

// ---------------------------------------------------------------------------
// Unpaired surrogate escapes.
//
// Encoders such as JavaScript's JSON.stringify write a lone UTF-16 surrogate
// as "\ud800"; the grammar allows it but nlohmann rejects it. Each one is
// rewritten to "\ufffd" before parsing, which has the same length, so
// offsets in error messages need no mapping.

// The code unit of the \uXXXX escape at `at`, or -1 when there is none.
int EscapedUnit(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  return HexQuad(s.data() + at + 2);
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The position of the first unpaired surrogate escape at or after `from`,
// which must not be inside an escape; npos when there is none. Backslashes
// are paired with the byte after them going forward, which is how a valid
// document's escapes read (outside strings a backslash is a syntax error
// whatever follows it), so "\\ud800" is an escaped backslash and text.
size_t FindLoneSurrogate(std::string_view s, size_t from) {
  while (true) {
    const size_t at = s.find('\\', from);
    if (at == std::string_view::npos) return at;
    const int unit = EscapedUnit(s, at);
    if (unit < 0) {
      from = at + 2;  // a short escape, or a broken one the parser reports
      continue;
    }
    // A pair's low half is skipped with its high half, never met here.
    if (IsLowSurrogate(unit)) return at;
    if (IsHighSurrogate(unit)) {
      if (!IsLowSurrogate(EscapedUnit(s, at + 6))) return at;
      from = at + 12;
      continue;
    }
    from = at + 6;
  }
}

// Writes every unpaired surrogate escape of `text` from `first` on, the
// position of the first one, as \ufffd.
void ReplaceLoneSurrogates(std::string& text, size_t first) {
  for (size_t at = first; at != std::string::npos;
       at = FindLoneSurrogate(text, at + 6)) {
    text.replace(at + 2, 4, "fffd");
  }
}

// Maps an offset in the input with invalid bytes replaced back to the
// offset in the original bytes (each replacement is 3 bytes for 1).
size_t OriginalOffset(std::string_view original, size_t offset) {
  size_t in = 0;
  size_t out = 0;
  while (in < original.size() && out < offset) {
    const DecodedRune d = DecodeRune(original.substr(in));
    in += d.size;
    out += d.valid ? d.size : 3;
  }
  return in;
}

// The start of the complete token that ends just before `end`.
size_t TokenStart(std::string_view text, size_t end) {
  if (end == 0) return 0;
  size_t i = end - 1;
  const char last = text[i];
  if (last == '"' && i > 0) {
    // The opening quote is the first one going back that is not escaped:
    // a string holds no other unescaped quote.
    while (i > 0) {
      --i;
      if (text[i] != '"') continue;
      size_t slashes = 0;
      while (slashes < i && text[i - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
    }
    return i;
  }
  auto in_word = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '-';
  };
  if (in_word(last)) {
    while (i > 0 && in_word(text[i - 1])) --i;
  }
  return i;
}

std::string SyntaxMessage(const SyntaxFault& fault, std::string_view original,
                          std::string_view parsed) {
  if (fault.position > parsed.size()) {
    return "json: unexpected end of JSON input";
  }
  const std::string detail = SyntaxDetail(fault.what);
  // A whole token in the wrong place is reported at its start; a token the
  // lexer could not read at the byte that broke it.
  size_t offset = fault.position == 0 ? 0 : fault.position - 1;
  if (detail.starts_with("unexpected ") || fault.id == 406) {
    offset = TokenStart(parsed, fault.position);
  }
  if (parsed.size() != original.size()) {
    offset = OriginalOffset(original, offset);
  }
  const std::string at = " at offset " + std::to_string(offset);
  if (fault.id == 406) {  // a number beyond the range of double
    return "json: " + numberText(fault.token) + " out of range" + at;
  }
  if (detail.find("expected end of input") != std::string::npos) {
    return "json: unexpected content after the JSON value" + at;
  }
  return "json: syntax error" + at + ": " + detail;
}

}  // namespace

void FinishRecord(RecordInfo& info) {
  info.folded.clear();
  info.folded.reserve(info.members.size());
  for (const MemberInfo& m : info.members) {
    FoldKey(m.key, info.folded.emplace_back());
  }
  info.distinct = true;
  for (size_t i = 0; i < info.members.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (info.members[i].key == info.members[j].key) info.distinct = false;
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
      AppendEscapedAscii(out, c);
      plain = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.valid && d.rune != 0x2028 && d.rune != 0x2029) {
      i += d.size;
      continue;
    }
    out.append(s.data() + plain, i - plain);
    out.append(!d.valid ? "\\ufffd" : d.rune == 0x2028 ? "\\u2028" : "\\u2029");
    i += d.size;
    plain = i;
  }
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
}

BothStatus DecodeValues(std::string_view bytes, const Target& first,
                        const Target* second, Engine engine) {
  try {
    // nlohmann rejects invalid UTF-8, so bad bytes become U+FFFD first; the
    // copy is only made when there is something to replace.
    std::string replaced;
    std::string_view input = bytes;
    if (!IsValidUtf8(bytes)) {
      replaced = ReplaceInvalidUtf8(bytes);
      input = replaced;
    }
    // nlohmann also rejects escapes of unpaired surrogates, which the grammar
    // allows; the same copy (or a first one) takes U+FFFD for each.
    if (size_t at = FindLoneSurrogate(input, 0); at != std::string::npos) {
      if (replaced.empty()) replaced.assign(bytes);
      ReplaceLoneSurrogates(replaced, at);
      input = replaced;
    }
    // nlohmann takes a leading 0xEF byte for the start of a byte order mark
    // and skips a whole one; JSON allows only blanks before the value.
    if (input.starts_with("\xEF\xBB\xBF")) {
      return {Fail("json: syntax error at offset 0: byte order mark"), {}};
    }
    if (input.starts_with("\xEF")) {
      return {Fail("json: syntax error at offset 0: invalid literal"), {}};
    }
    if (engine != Engine::kReference) {
      Pass pass(first, second);
      if (Scanner<Tee>(input, pass.tee).Run() != ScanEnd::kMalformed) {
        return pass.Outcome();
      }
      if (engine == Engine::kScannerOnly) return {Fail(kNotScanned), {}};
    }
    // Read again from the start, into decoders that have seen nothing yet.
    Pass pass(first, second);
    const bool ok = nlohmann::json::sax_parse(
        input.data(), input.data() + input.size(), &pass.tee,
        nlohmann::json::input_format_t::json, /*strict=*/true,
        /*ignore_comments=*/false);
    if (ok) return pass.Outcome();
    if (const auto& error = pass.first.error()) return {Fail(*error), {}};
    if (const auto& syntax = pass.first.syntax()) {
      return {Fail(SyntaxMessage(*syntax, bytes, input)), {}};
    }
    return {Fail("json: invalid JSON input"), {}};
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
