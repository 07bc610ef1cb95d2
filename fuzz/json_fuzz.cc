// libFuzzer target for the JSON codec: decodes arbitrary bytes into a small
// record in both modes and checks the codec's invariants on what decodes,
// and that its own scanner and nlohmann's parser give the same outcome.
//
// Not built by CMake. Build and run from the source root with clang:
//
//   clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -Isrc \
//     fuzz/json_fuzz.cc src/base/json.cc src/base/text.cc \
//     src/base/unicode_tables.cc -o json_fuzz
//   mkdir -p json_corpus && ./json_fuzz -max_len=4096 json_corpus
//
// clang 14 with libstdc++ 12 hides std::expected (it checks __cpp_concepts);
// there add -Wno-macro-redefined -D__cpp_concepts=202002L.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace {

using quorin::json::Decode;
using quorin::json::Encode;
using quorin::json::kOmitEmpty;
using quorin::json::Mode;

struct Entry {
  std::string ID;
  int64_t Port = 0;
  bool Enabled = false;
  std::vector<std::string> Tags;
};

template <class V>
void Describe(V& v, Entry& e) {
  v("id", e.ID);
  v("port", e.Port, kOmitEmpty);
  v("enabled", e.Enabled);
  v("tags", e.Tags, kOmitEmpty);
}

struct Section {
  std::string Addr;
  std::optional<bool> Flag;
};

template <class V>
void Describe(V& v, Section& s) {
  v("addr", s.Addr);
  v("flag", s.Flag);
}

struct Doc {
  int64_t Version = 0;
  std::string AgentID;
  std::optional<std::string> LastError;
  Section Server;
  std::vector<Entry> Entries;
  std::optional<std::vector<Entry>> Extra;
};

template <class V>
void Describe(V& v, Doc& d) {
  v("version", d.Version);
  v("agentId", d.AgentID);
  v("lastError", d.LastError, kOmitEmpty);
  v("server", d.Server);
  v("entries", d.Entries);
  v("extra", d.Extra);
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  Doc lenient;
  const quorin::Status lenient_ok = Decode(input, lenient, Mode::kLenient);
  Doc strict;
  const quorin::Status strict_ok = Decode(input, strict, Mode::kStrict);
  for (const quorin::Status* st : {&lenient_ok, &strict_ok}) {
    Check(st->has_value() || st->error().text().starts_with("json: "));
  }

  // The codec's scanner and nlohmann's parser agree on every input.
  for (Mode mode : {Mode::kLenient, Mode::kStrict}) {
    Doc fast;
    Doc reference;
    const quorin::Status f = Decode(input, fast, mode);
    const quorin::json::detail::Target target{
        &reference, &quorin::json::detail::OpsOf<Doc>::value, mode};
    const quorin::Status r =
        quorin::json::detail::DecodeValues(
            input, target, nullptr, quorin::json::detail::Engine::kReference)
            .first;
    Check(f.has_value() == r.has_value());
    Check(f ? Encode(fast) == Encode(reference)
            : f.error().text() == r.error().text());
  }

  // Strict mode only adds a reason to fail.
  if (strict_ok) Check(lenient_ok && Encode(strict) == Encode(lenient));

  if (lenient_ok) {
    // What the encoder writes decodes strictly to the same record.
    const std::string once = Encode(lenient);
    Check(quorin::IsValidUtf8(once));
    Doc again;
    Check(Decode(once, again, Mode::kStrict).has_value());
    Check(Encode(again) == once);
  }

  // Any bytes survive quoting as the same text with bad bytes replaced.
  const std::string quoted = quorin::json::QuoteString(input);
  std::string back;
  Check(Decode(quoted, back).has_value());
  Check(back == quorin::ReplaceInvalidUtf8(input));
  return 0;
}
