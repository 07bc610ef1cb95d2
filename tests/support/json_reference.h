// The JSON codec's scanner held against nlohmann/json, an independent
// conforming parser, for the codec's tests and its fuzz target. Each reads
// the document into a line of events; they must accept the same documents
// and read the same values. Header-only: the user links nlohmann_json.
#ifndef QUORIN_TESTS_SUPPORT_JSON_REFERENCE_H_
#define QUORIN_TESTS_SUPPORT_JSON_REFERENCE_H_

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_scan.h"
#include "base/text.h"

namespace quorin::test {

// Both readers write one event each: "n", "b1", "i-5", "u5", "f1.5" (the
// number's text), "s3:abc", "k3:abc", "{", "}", "[", "]", then ";".
class JsonEventLine {
 public:
  std::string& Text() { return text_; }

  // The codec scanner's events.
  bool OnNull() { return put("n"); }
  bool OnBool(bool v) { return put(v ? "b1" : "b0"); }
  bool OnInteger(int64_t v) { return put("i" + std::to_string(v)); }
  bool OnUnsigned(uint64_t v) { return put("u" + std::to_string(v)); }
  bool OnOtherNumber(std::string_view t) { return put("f" + std::string(t)); }
  bool OnString(std::string_view s) { return put(counted('s', s)); }
  bool OnKey(std::string_view s) { return put(counted('k', s)); }
  bool OnStartObject() { return put("{"); }
  bool OnEndObject() { return put("}"); }
  bool OnStartArray(std::size_t) { return put("["); }
  bool OnEndArray() { return put("]"); }
  bool WantsLength() const { return false; }

  // nlohmann's SAX events.
  using Json = nlohmann::json;
  bool null() { return OnNull(); }
  bool boolean(bool v) { return OnBool(v); }
  bool number_integer(Json::number_integer_t v) { return OnInteger(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return OnUnsigned(v); }
  bool number_float(Json::number_float_t, const std::string& t) {
    return OnOtherNumber(t);
  }
  bool string(std::string& s) { return OnString(s); }
  bool binary(Json::binary_t&) { return put("?"); }
  bool key(std::string& s) { return OnKey(s); }
  bool start_object(std::size_t) { return OnStartObject(); }
  bool end_object() { return OnEndObject(); }
  bool start_array(std::size_t n) { return OnStartArray(n); }
  bool end_array() { return OnEndArray(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }
  const std::string& Fault() const { return error_; }

 private:
  bool put(std::string_view event) {
    text_.append(event);
    text_.push_back(';');
    return true;
  }
  static std::string counted(char kind, std::string_view s) {
    return kind + std::to_string(s.size()) + ":" + std::string(s);
  }

  std::string text_;
  std::string error_;
};

// How the two readers disagree on `in`, or nothing when they agree. Input
// that the codec reads otherwise on purpose is not compared: a leading byte
// order mark (an error to the codec), an escaped lone surrogate (U+FFFD to
// the codec, an error to nlohmann), and a NUL byte (the end of the input to
// nlohmann). Invalid UTF-8 reaches nlohmann with each bad byte replaced by
// U+FFFD, as the codec reads it.
inline std::optional<std::string> JsonReferenceDisagreement(
    std::string_view in) {
  if (in.starts_with("\xEF\xBB\xBF") || in.find('\0') != in.npos) return {};
  JsonEventLine scanned;
  json::detail::Scanner<JsonEventLine> scanner(in, scanned);
  const bool scanner_ok = scanner.Run() == json::detail::ScanEnd::kDone;

  const std::string valid = ReplaceInvalidUtf8(in);
  JsonEventLine reference;
  const bool reference_ok = nlohmann::json::sax_parse(
      valid.data(), valid.data() + valid.size(), &reference,
      nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!reference_ok &&
      reference.Fault().find("surrogate") != std::string::npos) {
    return {};
  }
  if (scanner_ok != reference_ok) {
    return scanner_ok ? "the scanner accepts what nlohmann rejects: " +
                            reference.Fault()
                      : "the scanner rejects what nlohmann accepts: " +
                            scanner.Fault();
  }
  if (scanner_ok && scanned.Text() != reference.Text()) {
    return "other values: " + scanned.Text() + " against " + reference.Text();
  }
  return {};
}

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_JSON_REFERENCE_H_
