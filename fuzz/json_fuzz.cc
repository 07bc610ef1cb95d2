// libFuzzer target for the JSON codec: decodes arbitrary bytes into a small
// record in both modes and checks the codec's invariants on what decodes,
// and that the codec accepts exactly what a conforming parser (nlohmann's)
// accepts and reads the same values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "support/json_reference.h"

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

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "json_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  Doc lenient;
  const quorin::Status lenient_ok = Decode(input, lenient, Mode::kLenient);
  Doc strict;
  const quorin::Status strict_ok = Decode(input, strict, Mode::kStrict);
  for (const quorin::Status* st : {&lenient_ok, &strict_ok}) {
    Check(st->has_value() || st->error().text().starts_with("json: "),
          "an error text without the json: prefix");
  }

  // The codec's scanner and nlohmann's parser agree on every input.
  if (const auto differs = quorin::test::JsonReferenceDisagreement(input)) {
    std::fprintf(stderr, "json_fuzz: %s\n", differs->c_str());
    std::abort();
  }

  // Strict mode only adds a reason to fail.
  if (strict_ok) {
    Check(lenient_ok && Encode(strict) == Encode(lenient),
          "strict mode decoded what lenient mode did not, or otherwise");
  }

  if (lenient_ok) {
    // What the encoder writes decodes strictly to the same record.
    const std::string once = Encode(lenient);
    Check(quorin::IsValidUtf8(once), "the encoder wrote invalid UTF-8");
    Doc again;
    Check(Decode(once, again, Mode::kStrict).has_value(),
          "the encoder's output does not decode");
    Check(Encode(again) == once, "the encoder's output decodes otherwise");
  }

  // Any bytes survive quoting as the same text with bad bytes replaced.
  const std::string quoted = quorin::json::QuoteString(input);
  std::string back;
  Check(Decode(quoted, back).has_value(), "a quoted string does not decode");
  Check(back == quorin::ReplaceInvalidUtf8(input),
        "a quoted string decodes to other text");
  return 0;
}
