// Internals of the JSON codec (templates). Included by json.h only.
//
// Decoding is type-erased: every member type has one static TypeOps table,
// and every record type one RecordInfo (key, byte offset and TypeOps of each
// member) built once from its Describe overload. The streaming decoder in
// json.cc walks these tables, so the per-token work does not depend on
// templates or on std::function. Encoding is plain template code.
#ifndef QUORIN_BASE_JSON_IMPL_H_
#define QUORIN_BASE_JSON_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace quorin::json::detail {

// ---------------------------------------------------------------------------
// Type classification.

// Stands in for a visitor when testing whether a type has a Describe overload.
struct DescribeProbe {
  template <class M>
  void operator()(std::string_view, M&, unsigned = kAlways) {}
};

template <class T>
concept Record = std::is_class_v<T> && requires(T& rec, DescribeProbe& v) {
  Describe(v, rec);
};

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

// ---------------------------------------------------------------------------
// Type-erased description of member types, for the decoder.

enum class ValueKind : uint8_t {
  kString,
  kInt,
  kBool,
  kOptBool,
  kOptString,
  kRecord,
  kList,
  kOptList,
};

struct TypeOps;

struct MemberInfo {
  std::string_view Key;
  size_t Offset;  // from the start of the record
  const TypeOps* Ops;
  unsigned Flags;
};

struct RecordInfo {
  std::vector<MemberInfo> Members;
  // The keys under simple case folding, for the case-insensitive pass;
  // filled by FinishRecord.
  std::vector<std::string> Folded;
  // No two members share a key (FinishRecord).
  bool Distinct = true;
};

// Computes RecordInfo::folded and ::distinct; defined in json.cc.
void FinishRecord(RecordInfo& info);

struct TypeOps {
  ValueKind Kind;
  // kRecord: the member table (built on first use).
  const RecordInfo& (*RecordTable)() = nullptr;
  // kList: the element type; kOptList: the list type inside the optional.
  const TypeOps* Element = nullptr;
  // kList: appends a default element and returns it.
  void* (*Append)(void* list) = nullptr;
  // kList: removes every element.
  void (*Clear)(void* list) = nullptr;
  // kOptList: makes the optional hold an empty list and returns that list.
  void* (*Engage)(void* opt) = nullptr;
  // kOptList: makes the optional absent.
  void (*Reset)(void* opt) = nullptr;
  // kList: makes room for this many elements.
  void (*Reserve)(void* list, size_t n) = nullptr;
};

template <class T>
struct OpsOf {
  static_assert(kAlwaysFalse<T>,
                "JSON member types: std::string, int64_t, bool, "
                "std::optional<bool>, std::optional<std::string>, "
                "std::vector<T>, std::optional<std::vector<T>> and records "
                "with a Describe overload");
};

template <class T>
const RecordInfo& RecordFor();

template <class E>
void* AppendTo(void* list) {
  return std::addressof(static_cast<std::vector<E>*>(list)->emplace_back());
}
template <class E>
void ClearList(void* list) {
  static_cast<std::vector<E>*>(list)->clear();
}
// Only a hint: a count that cannot be had is no error (the elements, if
// they really come, fail on their own).
template <class E>
void ReserveList(void* list, size_t n) {
  try {
    static_cast<std::vector<E>*>(list)->reserve(n);
  } catch (const std::exception&) {
  }
}
template <class E>
void* EngageList(void* opt) {
  auto& o = *static_cast<std::optional<std::vector<E>>*>(opt);
  if (o) {
    o->clear();
  } else {
    o.emplace();
  }
  return std::addressof(*o);
}
template <class E>
void ResetList(void* opt) {
  static_cast<std::optional<std::vector<E>>*>(opt)->reset();
}

template <>
struct OpsOf<std::string> {
  static constexpr TypeOps kOps{ValueKind::kString};
};
template <>
struct OpsOf<int64_t> {
  static constexpr TypeOps kOps{ValueKind::kInt};
};
template <>
struct OpsOf<bool> {
  static constexpr TypeOps kOps{ValueKind::kBool};
};
template <>
struct OpsOf<std::optional<bool>> {
  static constexpr TypeOps kOps{ValueKind::kOptBool};
};
template <>
struct OpsOf<std::optional<std::string>> {
  static constexpr TypeOps kOps{ValueKind::kOptString};
};
template <class E>
struct OpsOf<std::vector<E>> {
  static constexpr TypeOps kOps{
      ValueKind::kList, nullptr, &OpsOf<E>::kOps, &AppendTo<E>,
      &ClearList<E>,    nullptr, nullptr,         &ReserveList<E>};
};
template <class E>
struct OpsOf<std::optional<std::vector<E>>> {
  static constexpr TypeOps kOps{ValueKind::kOptList,
                                nullptr,
                                &OpsOf<std::vector<E>>::kOps,
                                nullptr,
                                nullptr,
                                &EngageList<E>,
                                &ResetList<E>};
};
template <Record T>
struct OpsOf<T> {
  static constexpr TypeOps kOps{ValueKind::kRecord, &RecordFor<T>};
};

// The visitor that lists a record's members once, to build its RecordInfo.
class MemberCollector {
 public:
  MemberCollector(RecordInfo& info, const void* base)
      : info_(info), base_(static_cast<const unsigned char*>(base)) {}

  template <class M>
  void operator()(std::string_view key, M& member, unsigned flags = kAlways) {
    const auto* at =
        reinterpret_cast<const unsigned char*>(std::addressof(member));
    info_.Members.push_back(MemberInfo{key, static_cast<size_t>(at - base_),
                                       &OpsOf<M>::kOps, flags});
  }

 private:
  RecordInfo& info_;
  const unsigned char* base_;
};

template <class T>
const RecordInfo& RecordFor() {
  static const RecordInfo info = [] {
    RecordInfo built;
    T probe{};
    MemberCollector collector(built, std::addressof(probe));
    Describe(collector, probe);
    FinishRecord(built);
    return built;
  }();
  return info;
}

// Where a decoder puts what it reads.
struct Target {
  void* Out;
  const TypeOps* Ops;
  Mode DecodeMode;
};

// The streaming decoder; defined in json.cc. `second` may be null.
BothStatus DecodeValues(std::string_view bytes, const Target& first,
                        const Target* second);

// ---------------------------------------------------------------------------
// Encoding.

// Appends the JSON string form of `s` (with the quotes); defined in json.cc.
void AppendQuoted(std::string& out, std::string_view s);
void AppendInt(std::string& out, int64_t n);

class Output {
 public:
  // indent < 0: compact; otherwise spaces per nesting level.
  explicit Output(int indent) : indent_(indent) {}

  std::string& Text() { return text_; }
  bool Indented() const { return indent_ >= 0; }
  void Open(char c) {
    text_.push_back(c);
    ++depth_;
  }
  void Close(char c, bool had_items) {
    --depth_;
    if (had_items) Break();
    text_.push_back(c);
  }
  // Before an item in a list or object: a line break and the indentation.
  void Break() {
    if (indent_ < 0) return;
    text_.push_back('\n');
    text_.append(static_cast<size_t>(indent_ * depth_), ' ');
  }

 private:
  std::string text_;
  int indent_;
  int depth_ = 0;
};

template <class T>
void WriteValue(Output& out, const T& value);

template <class T>
bool IsEmptyValue(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return value == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return value.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !value.has_value();
  } else {
    return false;  // records are never left out
  }
}

class MemberWriter {
 public:
  explicit MemberWriter(Output& out) : out_(out) {}

  template <class M>
  void operator()(std::string_view key, M& member, unsigned flags = kAlways) {
    if ((flags & kOmitEmpty) != 0 && IsEmptyValue(member)) return;
    if (count_++ != 0) out_.Text().push_back(',');
    out_.Break();
    AppendQuoted(out_.Text(), key);
    out_.Text().push_back(':');
    if (out_.Indented()) out_.Text().push_back(' ');
    WriteValue(out_, static_cast<const M&>(member));
  }

  size_t Count() const { return count_; }

 private:
  Output& out_;
  size_t count_ = 0;
};

template <class T>
void WriteValue(Output& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    AppendQuoted(out.Text(), value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.Text().append(value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, int64_t>) {
    AppendInt(out.Text(), value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      WriteValue(out, *value);
    } else {
      out.Text().append("null");
    }
  } else if constexpr (IsVector<T>::value) {
    out.Open('[');
    for (size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out.Text().push_back(',');
      out.Break();
      WriteValue(out, value[i]);
    }
    out.Close(']', !value.empty());
  } else if constexpr (Record<T>) {
    out.Open('{');
    MemberWriter writer(out);
    // Describe takes the record by non-const reference; the writer only
    // reads the members.
    Describe(writer, const_cast<T&>(value));
    out.Close('}', writer.Count() != 0);
  } else {
    static_assert(kAlwaysFalse<T>, "unsupported JSON member type");
  }
}

}  // namespace quorin::json::detail

namespace quorin::json {

template <class T>
Status Decode(std::string_view bytes, T& out, Mode mode) {
  const detail::Target target{std::addressof(out), &detail::OpsOf<T>::kOps,
                              mode};
  return std::move(detail::DecodeValues(bytes, target, nullptr).First);
}

template <class A, class B>
BothStatus DecodeBoth(std::string_view bytes, A& first, B& second, Mode mode) {
  const detail::Target a{std::addressof(first), &detail::OpsOf<A>::kOps,
                         Mode::kLenient};
  const detail::Target b{std::addressof(second), &detail::OpsOf<B>::kOps, mode};
  return detail::DecodeValues(bytes, a, &b);
}

template <class T>
std::string Encode(const T& value) {
  detail::Output out(-1);
  detail::WriteValue(out, value);
  return std::move(out.Text());
}

template <class T>
std::string EncodeIndented(const T& value) {
  detail::Output out(2);
  detail::WriteValue(out, value);
  return std::move(out.Text());
}

}  // namespace quorin::json

#endif  // QUORIN_BASE_JSON_IMPL_H_
