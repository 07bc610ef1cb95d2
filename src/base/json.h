// JSON codec with the agent's conventions, for every body exchanged with the
// control plane and for the credential file.
//
// A record type opts in with a Describe overload, found by argument-dependent
// lookup, that names its members in declaration order:
//
//   template <class V> void Describe(V& v, Saved& s) {
//     v("agentId", s.AgentID);
//     v("lastError", s.LastError, json::kOmitEmpty);
//   }
//
// Member types: std::string, int64_t, bool, std::optional<bool>,
// std::optional<std::string>, std::vector<R>, std::optional<std::vector<R>>
// (absent list) and nested records R. A record must be default-constructible;
// list elements may be any of the member types.
//
// Encoding: members in declaration order, compact, no final line break;
// '<', '>', '&', U+2028 and U+2029 escaped as \u003c \u003e \u0026 \u2028
// \u2029; other control characters as \n \r \t \b \f or \u00XX; each byte
// that is not valid UTF-8 replaced by U+FFFD (written \ufffd); kOmitEmpty
// members left out when false, 0, empty text, absent or an empty list; an
// absent list written as null, an empty one as [].
// A present optional counts as not empty whatever it holds, and a nested
// record is never left out.
//
// Decoding: exactly one JSON value with optional blanks around it, read by
// the codec's own scanner (json_scan.h). Keys match exactly first, then
// case-insensitively (Unicode simple case folding). Unknown keys are ignored,
// or rejected at any depth in strict mode with "json: unknown field %q". A
// repeated key decodes over the earlier value (a nested record is decoded
// into, a list is replaced). null leaves a member as it was and makes an
// optional member absent. Integers only as integral numbers within int64,
// texts only strings, booleans only true/false.
// Invalid UTF-8 inside strings becomes U+FFFD, one per bad byte, and so does
// each escape of an unpaired UTF-16 surrogate ("\ud800" not followed by a
// low surrogate's escape, or "\udc00" alone). Objects and arrays nest at most
// 64 deep, skipped values included ("json: nesting too deep (more than 64
// levels)"). Input that is not JSON fails with "json: unexpected end of JSON
// input", "json: unexpected content after the JSON value at offset N" or
// "json: syntax error at offset N: ..." naming what the scanner found at byte
// N. The decoder is streaming: no document tree is built. On failure `out`
// may hold part of the document; callers decode into a fresh record.
#ifndef QUORIN_BASE_JSON_H_
#define QUORIN_BASE_JSON_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorin::json {

enum MemberFlags : unsigned {
  kAlways = 0,
  kOmitEmpty = 1,
};

enum class Mode { kLenient, kStrict };

template <class T>
Status Decode(std::string_view bytes, T& out, Mode mode = Mode::kLenient);

// The outcome of DecodeBoth: one status per record.
struct BothStatus {
  Status First;
  Status Second;
};

// Decodes `bytes` in one pass into two records: `first` leniently, `second`
// in `mode`. `first` and BothStatus::First are what Decode(bytes, first)
// gives. When that succeeded, `second` and BothStatus::Second are what
// Decode(bytes, second, mode) gives; otherwise the pass ended early and they
// mean nothing. For a small envelope that decides whether the rest of the
// document matters, without reading the bytes twice.
template <class A, class B>
BothStatus DecodeBoth(std::string_view bytes, A& first, B& second, Mode mode);

template <class T>
std::string Encode(const T& value);

// The credential file's layout, for records whose members are all text:
// "{", one `  "key": "value"` line per member (commas after all but the
// last), "}" with no line break after it. Other member types are written the
// same way, nested values indented by two more spaces per level.
template <class T>
std::string EncodeIndented(const T& value);

// The JSON string form of `s` (with the quotes) under the conventions above.
std::string QuoteString(std::string_view s);

}  // namespace quorin::json

#include "base/json_impl.h"

#endif  // QUORIN_BASE_JSON_H_
