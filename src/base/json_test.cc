/*
 * Tests a JSON codec that maps documents onto plain structs through Describe templates, where a
 * visitor receives each JSON key with a reference to its member and, optionally, kOmitEmpty.
 * Decode fills an existing value in strict or lenient mode and returns a Status, and its error
 * text is checked word for word. Encode, EncodeIndented and QuoteString produce text whose member
 * order follows the Describe calls. Most decoding expectations are written as encodings, so a case
 * passes only when decode and encode agree. The scanner is also compared with a reference parser
 * on systematically broken inputs, and DecodeBoth is compared with two separate Decode calls.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/plain_run.h"
#include "support/json_reference.h"

namespace quorin::json {
namespace {

// A nested record used as a member, as list elements and as a top-level list. Its defaults are
// what a decoded element gets for keys the input leaves out, as the "tunnels" expectations show
// with "localPort":0 and "on":false.
struct Inner {
  std::string Name;
  int64_t Port = 0;
  bool On = false;
};

// The visitor is called once per member in this order, and the encodings in these tests list
// "name", "localPort", "on" in the same order. Decoding matches the keys, not the member names.
template <class V>
void Describe(V& v, Inner& r) {
  v("name", r.Name);
  v("localPort", r.Port);
  v("on", r.On);
}

// Holds one member of each kind the codec handles: integer, text, boolean, optional boolean,
// optional text, nested record, list of records, optional list of records and list of text. Absent
// optionals encode as null and empty lists as [].
struct Sample {
  int64_t Version = 0;
  std::string AgentID;
  std::string Token;
  bool Enabled = false;
  std::optional<bool> Unchanged;
  std::optional<std::string> LastError;
  Inner Server;
  std::vector<Inner> Tunnels;
  std::optional<std::vector<Inner>> Maybe;
  std::vector<std::string> Tags;
};

// Keys differ from member names in case and spelling (AgentID is "agentId", Port is "localPort"),
// so the case-folding cases and the rejection of "agent_id" depend on these strings alone.
template <class V>
void Describe(V& v, Sample& r) {
  v("version", r.Version);
  v("agentId", r.AgentID);
  v("token", r.Token);
  v("enabled", r.Enabled);
  v("unchanged", r.Unchanged);
  v("lastError", r.LastError);
  v("server", r.Server);
  v("tunnels", r.Tunnels);
  v("maybe", r.Maybe);
  v("tags", r.Tags);
}

// Two members whose keys differ only in letter case.
struct Twins {
  std::string Lower;
  std::string Upper;
};

// "id" is described before "ID", and ExactKeyBeatsFoldedKey relies on that order when a key
// matches neither exactly.
template <class V>
void Describe(V& v, Twins& r) {
  v("id", r.Lower);
  v("ID", r.Upper);
}

// Every member carries kOmitEmpty, one of each kind, so EncodeOmitEmpty can show which values
// count as empty.
struct Omitting {
  bool B = false;
  int64_t N = 0;
  std::string S;
  std::optional<bool> OB;
  std::optional<std::string> OS;
  std::vector<std::string> L;
  std::optional<std::vector<std::string>> OL;
  Inner R;
};

template <class V>
void Describe(V& v, Omitting& r) {
  v("b", r.B, kOmitEmpty);
  v("n", r.N, kOmitEmpty);
  v("s", r.S, kOmitEmpty);
  v("ob", r.OB, kOmitEmpty);
  v("os", r.OS, kOmitEmpty);
  v("l", r.L, kOmitEmpty);
  v("ol", r.OL, kOmitEmpty);
  // R is flagged too, yet EncodeOmitEmpty shows it written even at its defaults: a record member
  // is not dropped as empty.
  v("r", r.R, kOmitEmpty);
}

// Three text members, used for the indented layout and for a round trip through EncodeIndented.
struct Credential {
  std::string AgentID;
  std::string AgentToken;
  std::string ServerBaseURL;
};

template <class V>
void Describe(V& v, Credential& r) {
  v("agentId", r.AgentID);
  v("agentToken", r.AgentToken);
  v("serverBaseUrl", r.ServerBaseURL);
}

// The compact encoding of a default Sample: no blanks, members in Describe order, absent optionals
// as null and empty lists as []. Decoding "{}" or a top-level null into a fresh Sample must
// reproduce it exactly.
constexpr char kEmptySample[] =
    R"({"version":0,"agentId":"","token":"","enabled":false,)"
    R"("unchanged":null,"lastError":null,)"
    R"("server":{"name":"","localPort":0,"on":false},)"
    R"("tunnels":[],"maybe":null,"tags":[]})";

// ---------------------------------------------------------------------------
// Decoding: each input decoded into a fresh Sample, shown by its encoding.

struct DecodeCase {
  const char* name;
  std::string input;
  // Strict rejects unknown keys at any depth, while lenient skips them along with their values.
  Mode mode;
  std::string want;  // Encode of the result
};

// Builds the expectation by decoding only the given members into a default Sample and then
// encoding it. For example, With(R"("version":7)") is kEmptySample with 0 replaced by 7. It relies
// on Decode being right for those members, and EXPECT_TRUE flags a malformed expectation at once.
std::string With(std::string_view fields) {
  // kEmptySample with the given members replaced, for readable expectations.
  Sample s;
  EXPECT_TRUE(Decode(std::string("{") + std::string(fields) + "}", s));
  return Encode(s);
}

// gtest calls this overload to print a parameter, so a failure names the case instead of dumping
// its possibly long input.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeOk : public testing::TestWithParam<DecodeCase> {};

// Each case decodes into a fresh default Sample, so the encoding shows exactly what the input set,
// and comparing encodings needs no equality operator on the records.
TEST_P(DecodeOk, Decodes) {
  const DecodeCase& c = GetParam();
  Sample s;
  Status st = Decode(c.input, s, c.mode);
  // ASSERT stops the case on failure, so a half-filled record is never compared.
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Encode(s), c.want);
}

// The name generator below turns each case's name into its test name, so names must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Json, DecodeOk,
    testing::Values(
        DecodeCase{"BlanksAround", " \t\r\n{\"version\":7} \n\t", Mode::kStrict,
                   With(R"("version":7)")},
        DecodeCase{"EmptyObject", "{}", Mode::kStrict, kEmptySample},
        DecodeCase{"AllMembers",
                   R"({"version":3,"agentId":"a","token":"t","enabled":true,)"
                   R"("unchanged":false,"lastError":"e",)"
                   R"("server":{"name":"s","localPort":80,"on":true},)"
                   R"("tunnels":[{"name":"x"},{"localPort":2}],)"
                   R"("maybe":[],"tags":["p","q"]})",
                   Mode::kStrict,
                   R"({"version":3,"agentId":"a","token":"t","enabled":true,)"
                   R"("unchanged":false,"lastError":"e",)"
                   R"("server":{"name":"s","localPort":80,"on":true},)"
                   R"("tunnels":[{"name":"x","localPort":0,"on":false},)"
                   R"({"name":"","localPort":2,"on":false}],)"
                   R"("maybe":[],"tags":["p","q"]})"},
        // Key matching: exact first, then Unicode simple case folding.
        DecodeCase{"KeyCaseInsensitive", R"({"AgentId":"a","VERSION":2})",
                   Mode::kStrict, With(R"("agentId":"a","version":2)")},
        DecodeCase{
            "KeyNestedCaseInsensitive",
            R"({"Server":{"LOCALPORT":9},"Tunnels":[{"NAME":"n"}]})",
            Mode::kStrict,
            With(R"("server":{"localPort":9},"tunnels":[{"name":"n"}])")},
        DecodeCase{"KeyKelvinSign",
                   "{\"to\xE2\x84\xAA"
                   "en\":\"k\"}",
                   Mode::kStrict, With(R"("token":"k")")},
        DecodeCase{"KeyLongS",
                   "{\"\xC5\xBF"
                   "erver\":{\"name\":\"s\"}}",
                   Mode::kStrict, With(R"("server":{"name":"s"})")},
        DecodeCase{"KeyEscaped", R"({"\u0061gent\u0049d":"a"})", Mode::kStrict,
                   With(R"("agentId":"a")")},
        DecodeCase{"KeyDashUnderscoreNotIgnored",
                   R"({"agent_id":"a","agent-id":"b"})", Mode::kLenient,
                   kEmptySample},
        // Unknown keys are skipped with whatever value they hold.
        DecodeCase{"UnknownSkipped",
                   R"({"x":{"version":5,"a":[1,{"b":null},[[]]],"c":"d"},)"
                   R"("y":[{"agentId":"no"}],"z":1.5e3,"w":true,"v":null,)"
                   R"("version":4})",
                   Mode::kLenient, With(R"("version":4)")},
        DecodeCase{
            "UnknownNestedSkipped",
            R"({"server":{"extra":{"k":[1]},"name":"n"},)"
            R"("tunnels":[{"extra":"x","localPort":3}]})",
            Mode::kLenient,
            With(R"("server":{"name":"n"},"tunnels":[{"localPort":3}])")},
        // Repeated keys: the later occurrence decodes over the earlier one.
        DecodeCase{"RepeatedScalar", R"({"version":1,"VERSION":2})",
                   Mode::kStrict, With(R"("version":2)")},
        DecodeCase{
            "RepeatedRecordMerges",
            R"({"server":{"name":"a","on":true},"server":{"localPort":5}})",
            Mode::kStrict,
            With(R"("server":{"name":"a","localPort":5,"on":true})")},
        DecodeCase{"RepeatedListReplaced",
                   R"({"tunnels":[{"name":"a"},{"name":"b"}],)"
                   R"("tunnels":[{"localPort":1}],"tags":["x"],"tags":[]})",
                   Mode::kStrict, With(R"("tunnels":[{"localPort":1}])")},
        DecodeCase{"RepeatedOptionalListReplaced",
                   R"({"maybe":[{"name":"a"}],"maybe":[{"on":true}]})",
                   Mode::kStrict, With(R"("maybe":[{"on":true}])")},
        // null leaves plain members alone and makes optionals absent.
        DecodeCase{
            "NullLeavesMembers",
            R"({"version":3,"version":null,"agentId":"a","agentId":null,)"
            R"("enabled":true,"enabled":null,"server":{"name":"n"},)"
            R"("server":null,"tags":["t"],"tags":null})",
            Mode::kStrict,
            With(R"("version":3,"agentId":"a","enabled":true,)"
                 R"("server":{"name":"n"},"tags":["t"])")},
        DecodeCase{"NullMakesOptionalsAbsent",
                   R"({"unchanged":true,"unchanged":null,"lastError":"e",)"
                   R"("lastError":null,"maybe":[],"maybe":null})",
                   Mode::kStrict, kEmptySample},
        DecodeCase{"NullElement", R"({"tunnels":[null,{"name":"b"}]})",
                   Mode::kStrict, With(R"("tunnels":[{},{"name":"b"}])")},
        DecodeCase{"TopLevelNull", " null ", Mode::kStrict, kEmptySample},
        // Integers.
        DecodeCase{"NegativeZero", R"({"version":-0})", Mode::kStrict,
                   kEmptySample},
        DecodeCase{"Int64Min", R"({"version":-9223372036854775808})",
                   Mode::kStrict, With(R"("version":-9223372036854775808)")},
        DecodeCase{"Int64Max", R"({"version":9223372036854775807})",
                   Mode::kStrict, With(R"("version":9223372036854775807)")},
        // Strings: escapes, and invalid UTF-8 replaced one U+FFFD per byte.
        DecodeCase{"Escapes",
                   R"({"agentId":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
                   Mode::kStrict,
                   With("\"agentId\":\"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9"
                        "\xF0\x9F\x98\x80\"")},
        DecodeCase{"InvalidUtf8Replaced",
                   "{\"agentId\":\"a\xFF"
                   "b\xE2\x82\" ,\"tags\":[\"\xC0\xAF\"]}",
                   Mode::kStrict,
                   With("\"agentId\":\"a\xEF\xBF\xBD"
                        "b\xEF\xBF\xBD\xEF\xBF\xBD\","
                        "\"tags\":[\"\xEF\xBF\xBD\xEF\xBF\xBD\"]")},
        DecodeCase{"InvalidUtf8InUnknownKey", "{\"x\xFF\":1,\"version\":2}",
                   Mode::kLenient, With(R"("version":2)")},
        DecodeCase{"LoneSurrogatesReplaced",
                   R"({"agentId":"a\ud800","x\udc00":1,"tags":["\udfff"]})",
                   Mode::kLenient,
                   With(R"("agentId":"a\ufffd","tags":["\ufffd"])")}),
    [](const testing::TestParamInfo<DecodeCase>& info) {
      // Used as the suffix of the gtest name.
      return std::string(info.param.name);
    });

// Decoding into a record that already holds values.
TEST(Json, DecodeOverExistingValues) {
  // Members set before decoding show which ones a decode leaves alone, merges or replaces.
  Sample s;
  s.Version = 9;
  s.AgentID = "keep";
  s.Unchanged = true;
  s.Server.Name = "srv";
  s.Tunnels = {Inner{"old", 1, true}};
  // Only localPort inside server changes, and unchanged becomes absent. Version, agentId and the
  // server's name stay, and tunnels keeps its one element because its key is missing.
  ASSERT_TRUE(Decode(R"({"server":{"localPort":4},"unchanged":null})", s));
  EXPECT_EQ(s.Version, 9);
  EXPECT_EQ(s.AgentID, "keep");
  EXPECT_FALSE(s.Unchanged.has_value());
  EXPECT_EQ(s.Server.Name, "srv");
  EXPECT_EQ(s.Server.Port, 4);
  ASSERT_EQ(s.Tunnels.size(), 1u);

  // A top-level null changes nothing in the record.
  ASSERT_TRUE(Decode("null", s));
  EXPECT_EQ(s.AgentID, "keep");

  // A present list is replaced, not merged by index: the new element starts from defaults, so Port
  // is 0 and not the old 1.
  ASSERT_TRUE(Decode(R"({"tunnels":[{"name":"new"}]})", s));
  ASSERT_EQ(s.Tunnels.size(), 1u);
  EXPECT_EQ(s.Tunnels[0].Name, "new");
  EXPECT_EQ(s.Tunnels[0].Port, 0);  // replaced, not merged
}

// Each input key matches one member exactly, so input order does not matter: "ID" goes to Upper
// even though it comes first.
TEST(Json, ExactKeyBeatsFoldedKey) {
  Twins t;
  ASSERT_TRUE(Decode(R"({"ID":"upper","id":"lower"})", t, Mode::kStrict));
  EXPECT_EQ(t.Lower, "lower");
  EXPECT_EQ(t.Upper, "upper");
  // No exact match: the first member in declaration order wins.
  Twins u;
  // "Id" matches neither key exactly but folds to both, so the first described member, "id", takes
  // the value and Upper stays empty.
  ASSERT_TRUE(Decode(R"({"Id":"x"})", u, Mode::kStrict));
  EXPECT_EQ(u.Lower, "x");
  EXPECT_EQ(u.Upper, "");
}

// An unknown value nested right up to the depth limit (64 with the
// document's own object) is skipped whole.
TEST(Json, DeepUnknownValueIsSkipped) {
  // 63 brackets plus the outer object make exactly 64 levels, the limit, so the input is accepted.
  // The later "version" proves the skip consumed the brackets up to their matching end.
  const std::string deep = R"({"x":)" + std::string(63, '[') +
                           std::string(63, ']') + R"(,"version":1})";
  Sample s;
  ASSERT_TRUE(Decode(deep, s));
  EXPECT_EQ(s.Version, 1);
}

// Decode also accepts a list, an integer or a string as the target, and allows blanks around a
// top-level scalar.
TEST(Json, TopLevelListAndScalars) {
  std::vector<Inner> list;
  ASSERT_TRUE(Decode(R"([{"name":"a"},{"localPort":2}])", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Port, 2);
  int64_t n = 0;
  ASSERT_TRUE(Decode(" 42 ", n));
  EXPECT_EQ(n, 42);
  std::string text;
  ASSERT_TRUE(Decode(R"("hi")", text));
  EXPECT_EQ(text, "hi");
}

// An escape of a UTF-16 surrogate that is not half of a pair (JavaScript's
// JSON.stringify writes lone ones) decodes as U+FFFD; pairs and text that
// only looks like an escape stay as they are.
TEST(Json, UnpairedSurrogateEscapes) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::string grin = "\xF0\x9F\x98\x80";
  // Each input is a whole JSON string literal decoded into a std::string. A lone half becomes the
  // three bytes of r, while a valid pair becomes the four bytes of its character.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("\ud800")", r},                     // lone high, end of string
      {R"("\udc00x")", r + "x"},              // lone low
      {R"("a\uDBFFb")", "a" + r + "b"},       // upper-case digits
      {R"("\ud800\u0041")", r + "A"},         // high, then no surrogate
      {R"("\ud800\n")", r + "\n"},            // high, then a short escape
      {R"("\ud800\ud800")", r + r},           // two highs
      {R"("\ud800\ud83d\ude00")", r + grin},  // a high before a pair
      {R"("\udc00\ud800")", r + r},           // a pair's halves reversed
      {R"("\ud83d\ude00\ude00")", grin + r},  // a low after a pair
      {R"("\ud83d\uDE00")", grin},            // a pair stays a pair
      {R"("\\ud800")", "\\ud800"},            // escaped backslash, text
      {R"("\\\ud800")", "\\" + r},            // escaped backslash, high
      {R"("\ud800\\udc00")", r + "\\udc00"},  // high, backslash, text
      {"\"\xFF\\ud800\"", r + r},             // and an invalid byte
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the input to any failure in this iteration, since these cases have no
    // names.
    SCOPED_TRACE(c.in);
    std::string text;
    const Status st = Decode(c.in, text);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(text, c.want);
  }
}

// ---------------------------------------------------------------------------
// Decoding errors: the exact texts.

struct ErrorCase {
  const char* name;
  std::string input;
  Mode mode;
  std::string want;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class DecodeError : public testing::TestWithParam<ErrorCase> {};

// On an unexpected success the encoding of what was decoded is printed, showing how much of the
// input was read.
TEST_P(DecodeError, Fails) {
  const ErrorCase& c = GetParam();
  Sample s;
  Status st = Decode(c.input, s, c.mode);
  ASSERT_FALSE(st) << "decoded " << Encode(s);
  EXPECT_EQ(st.error().text(), c.want);
}

// Short aliases keep the case table readable, and kTooDeep is the one text shared by every nesting
// failure.
constexpr Mode kLenient = Mode::kLenient;
const std::string kTooDeep = "json: nesting too deep (more than 64 levels)";
constexpr Mode kStrict = Mode::kStrict;

// Offsets are zero-based byte positions in the input. In {"version":1}x the object takes bytes 0
// to 12, so the stray x is at 13. In {"agentId":"\xFF\xFF"} x the x is at 17, counting each bad
// byte once, whereas replacing them first would give 21. For nesting, {"x": plus 64 brackets is 65
// levels, and {"tunnels":[{"x": plus 62 brackets is also 65, one past the limit. The flood of over
// four million brackets fails with that same text.
INSTANTIATE_TEST_SUITE_P(
    Json, DecodeError,
    testing::Values(
        // Input that is not one JSON value.
        ErrorCase{"Empty", "", kLenient, "json: unexpected end of JSON input"},
        ErrorCase{"Blanks", " \n\t", kLenient,
                  "json: unexpected end of JSON input"},
        ErrorCase{"Truncated", R"({"version":1)", kLenient,
                  "json: unexpected end of JSON input"},
        ErrorCase{"TruncatedString", R"({"agentId":"ab)", kLenient,
                  "json: unexpected end of JSON input"},
        ErrorCase{"TruncatedLiteral", R"({"enabled":tru)", kLenient,
                  "json: unexpected end of JSON input"},
        ErrorCase{"TrailingLiteral", R"({"version":1}x)", kLenient,
                  "json: unexpected content after the JSON value at offset 13"},
        ErrorCase{"TrailingValue", "{} \n{}", kLenient,
                  "json: unexpected content after the JSON value at offset 4"},
        ErrorCase{"TrailingString", R"({}  "abc")", kLenient,
                  "json: unexpected content after the JSON value at offset 4"},
        ErrorCase{"MissingColon", R"({"version" 1})", kLenient,
                  "json: syntax error at offset 11: unexpected number "
                  "literal; expected ':'"},
        ErrorCase{"TrailingComma", R"({"version":1,})", kLenient,
                  "json: syntax error at offset 13: unexpected '}'; expected "
                  "string literal"},
        ErrorCase{"BadLiteral", R"({"enabled":tx})", kLenient,
                  "json: syntax error at offset 12: invalid literal"},
        ErrorCase{"ControlCharInString", "{\"agentId\":\"a\x01\"}", kLenient,
                  "json: syntax error at offset 13: invalid string: control "
                  "character U+0001 (SOH) must be escaped to \\u0001"},
        ErrorCase{"ByteOrderMark", "\xEF\xBB\xBF{}", kLenient,
                  "json: syntax error at offset 0: byte order mark"},
        ErrorCase{"InvalidByteFirst", "\xFF{}", kLenient,
                  "json: syntax error at offset 0: invalid literal"},
        // Offsets count the bytes as given, before bad bytes are replaced.
        ErrorCase{"OffsetAfterInvalidBytes", "{\"agentId\":\"\xFF\xFF\"} x",
                  kLenient,
                  "json: unexpected content after the JSON value at offset 17"},
        // A lone surrogate is rewritten in place: offsets stay those given.
        ErrorCase{"OffsetAfterLoneSurrogate", R"({"agentId":"\ud800"} x)",
                  kLenient,
                  "json: unexpected content after the JSON value at offset 21"},
        ErrorCase{"BrokenEscapeAfterHigh", R"({"agentId":"\ud800\u12"})",
                  kLenient,
                  "json: syntax error at offset 22: invalid string: '\\u' "
                  "must be followed by 4 hex digits"},
        ErrorCase{"HugeNumber", R"({"zzz":1e400})", kLenient,
                  "json: number 1e400 out of range at offset 7"},
        // Each place the grammar can break names what it found there.
        ErrorCase{"NumberCutAfterMinus", R"({"version":-})", kLenient,
                  "json: syntax error at offset 12: invalid number; expected "
                  "digit after '-'"},
        ErrorCase{"NumberCutAfterPoint", R"({"version":1.})", kLenient,
                  "json: syntax error at offset 13: invalid number; expected "
                  "digit after '.'"},
        ErrorCase{"NumberCutAfterExponent", R"({"version":1e})", kLenient,
                  "json: syntax error at offset 13: invalid number; expected "
                  "'+', '-', or digit after exponent"},
        ErrorCase{"NumberCutAfterSign", R"({"version":1e+})", kLenient,
                  "json: syntax error at offset 14: invalid number; expected "
                  "digit after exponent sign"},
        ErrorCase{"KeyNotString", R"({1:2})", kLenient,
                  "json: syntax error at offset 1: unexpected number literal; "
                  "expected string literal"},
        ErrorCase{"KeyBadEscape", R"({"a\q":1})", kLenient,
                  "json: syntax error at offset 4: invalid string: forbidden "
                  "character after backslash; expected string literal"},
        ErrorCase{"ValueMissing", R"({"version":])", kLenient,
                  "json: syntax error at offset 11: unexpected ']'; expected "
                  "'[', '{', or a literal"},
        ErrorCase{"ElementsWithoutComma", R"({"tags":["a" "b"]})", kLenient,
                  "json: syntax error at offset 13: unexpected string "
                  "literal; expected ']'"},
        ErrorCase{"LineFeedInString", "{\"agentId\":\"a\nb\"}", kLenient,
                  "json: syntax error at offset 13: invalid string: control "
                  "character U+000A (LF) must be escaped to \\u000A or \\n"},
        // Texts the single scanner words otherwise than the parser that
        // used to word syntax errors:
        //   TokenAfterLeadingZero, LiteralAfterLiteral: the offset of the
        //     unexpected token itself (was the start of the run of letters
        //     and digits it is glued to: 11 and 11);
        //   NulAfterValue: an error (was decoded: NUL ended the input);
        //   NulInObject: a stray byte (was "unexpected content after the
        //     JSON value at offset 12").
        // A token right after another one is named at its own first byte
        // (the "0" is a number of its own).
        ErrorCase{"TokenAfterLeadingZero", R"({"version":01})", kLenient,
                  "json: syntax error at offset 12: unexpected number "
                  "literal; expected '}'"},
        ErrorCase{"LiteralAfterLiteral", R"({"enabled":truefalse})", kLenient,
                  "json: syntax error at offset 15: unexpected false literal; "
                  "expected '}'"},
        // A NUL byte outside strings is a stray byte like any other.
        ErrorCase{"NulAfterValue", std::string("{}\0x", 4), kLenient,
                  "json: unexpected content after the JSON value at offset 2"},
        ErrorCase{"NulInObject", std::string("{\"version\":1\0}", 14),
                  kLenient,
                  "json: syntax error at offset 12: invalid literal; expected "
                  "'}'"},
        // Nesting deeper than 64 fails at the first level too many, before
        // the rest of the input is read; skipped values count too.
        ErrorCase{"TooDeepArrays", R"({"x":)" + std::string(64, '['),
                  kLenient, kTooDeep},
        ErrorCase{"TooDeepObjects",
                  [] {
                    // "{" followed by 64 copies of "a":{ opens 65 objects, one past the limit, and
                    // the input is never closed. The depth error must therefore come before the
                    // end of input is reached.
                    std::string s = "{";
                    for (int i = 0; i < 64; ++i) s += R"("a":{)";
                    return s;
                  }(),
                  kLenient, kTooDeep},
        ErrorCase{"TooDeepBelowRecords",
                  R"({"tunnels":[{"x":)" + std::string(62, '[') +
                      std::string(62, ']') + "}]}",
                  kLenient, kTooDeep},
        ErrorCase{"BracketFlood", R"({"x":)" + std::string(4 << 20, '['),
                  kLenient, kTooDeep},
        // Integers.
        ErrorCase{"IntFromFraction", R"({"version":1.5})", kLenient,
                  "json: cannot decode number 1.5 into integer member "
                  "\"version\""},
        ErrorCase{"IntFromPointZero", R"({"version":1.0})", kLenient,
                  "json: cannot decode number 1.0 into integer member "
                  "\"version\""},
        ErrorCase{"IntFromExponent", R"({"version":1e2})", kLenient,
                  "json: cannot decode number 1e2 into integer member "
                  "\"version\""},
        ErrorCase{"IntAboveRange", R"({"version":9223372036854775808})",
                  kLenient,
                  "json: number 9223372036854775808 out of range for integer "
                  "member \"version\""},
        ErrorCase{"IntBelowRange", R"({"version":-9223372036854775809})",
                  kLenient,
                  "json: number -9223372036854775809 out of range for integer "
                  "member \"version\""},
        ErrorCase{"IntBeyondUint64", R"({"version":18446744073709551616})",
                  kLenient,
                  "json: number 18446744073709551616 out of range for integer "
                  "member \"version\""},
        ErrorCase{"IntFromString", R"({"version":"1"})", kLenient,
                  "json: cannot decode string into integer member \"version\""},
        ErrorCase{"IntFromBool", R"({"version":true})", kLenient,
                  "json: cannot decode boolean into integer member "
                  "\"version\""},
        // Other wrong types.
        ErrorCase{"TextFromNumber", R"({"agentId":5})", kLenient,
                  "json: cannot decode number 5 into text member \"agentId\""},
        ErrorCase{"TextFromNegative", R"({"agentId":-5})", kLenient,
                  "json: cannot decode number -5 into text member "
                  "\"agentId\""},
        ErrorCase{"TextFromObject", R"({"lastError":{}})", kLenient,
                  "json: cannot decode object into text member "
                  "\"lastError\""},
        ErrorCase{"BoolFromNumber", R"({"enabled":1})", kLenient,
                  "json: cannot decode number 1 into boolean member "
                  "\"enabled\""},
        ErrorCase{"BoolFromString", R"({"unchanged":"true"})", kLenient,
                  "json: cannot decode string into boolean member "
                  "\"unchanged\""},
        ErrorCase{"RecordFromArray", R"({"server":[]})", kLenient,
                  "json: cannot decode array into record member \"server\""},
        ErrorCase{"ListFromObject", R"({"tunnels":{}})", kLenient,
                  "json: cannot decode object into list member \"tunnels\""},
        ErrorCase{"OptionalListFromString", R"({"maybe":"x"})", kLenient,
                  "json: cannot decode string into list member \"maybe\""},
        ErrorCase{"NestedMember", R"({"tunnels":[{},{"localPort":"x"}]})",
                  kLenient,
                  "json: cannot decode string into integer member "
                  "\"tunnels.localPort\""},
        ErrorCase{"NestedRecordMember", R"({"server":{"on":0}})", kLenient,
                  "json: cannot decode number 0 into boolean member "
                  "\"server.on\""},
        ErrorCase{"ListElement", R"({"tunnels":[5]})", kLenient,
                  "json: cannot decode number 5 into record element of list "
                  "member \"tunnels\""},
        ErrorCase{"TextListElement", R"({"tags":["a",false]})", kLenient,
                  "json: cannot decode boolean into text element of list "
                  "member \"tags\""},
        ErrorCase{"TopLevelArray", "[]", kLenient,
                  "json: cannot decode array into record"},
        ErrorCase{"TopLevelString", R"("x")", kLenient,
                  "json: cannot decode string into record"},
        ErrorCase{"TopLevelNumber", "12", kLenient,
                  "json: cannot decode number 12 into record"},
        ErrorCase{"TopLevelBool", "false", kLenient,
                  "json: cannot decode boolean into record"},
        // Strict mode: unknown keys rejected at any depth.
        ErrorCase{"StrictUnknown", R"({"version":1,"extra":null})", kStrict,
                  "json: unknown field \"extra\""},
        ErrorCase{"StrictUnknownNested", R"({"server":{"baseUrl":"x"}})",
                  kStrict, "json: unknown field \"baseUrl\""},
        ErrorCase{"StrictUnknownInList", R"({"tunnels":[{},{"id":"x"}]})",
                  kStrict, "json: unknown field \"id\""},
        ErrorCase{"StrictUnknownDashed", R"({"agent_id":"a"})", kStrict,
                  "json: unknown field \"agent_id\""},
        ErrorCase{"StrictUnknownQuoted", R"({"a\"b\\c\n":1})", kStrict,
                  "json: unknown field \"a\\\"b\\\\c\\n\""},
        // Outside input in an error is cut to 200 bytes and "...".
        ErrorCase{"StrictUnknownHuge",
                  "{\"" + std::string(100000, 'k') + "\":1}", kStrict,
                  "json: unknown field \"" + std::string(200, 'k') + "\"..."},
        ErrorCase{"NumberHuge",
                  "{\"version\":" + std::string(300, '9') + ".5}", kLenient,
                  "json: cannot decode number " + std::string(200, '9') +
                      "... into integer member \"version\""}),
    [](const testing::TestParamInfo<ErrorCase>& info) {
      // Used as the suffix of the gtest name.
      return std::string(info.param.name);
    });

// Unknown keys are no error in lenient mode, at any depth.
TEST(Json, LenientIgnoresWhatStrictRejects) {
  // Each input is one that a strict case above rejects. Decode without a mode argument accepts all
  // three, so the default mode skips unknown keys.
  for (const char* in :
       {R"({"version":1,"extra":null})", R"({"server":{"baseUrl":"x"}})",
        R"({"tunnels":[{},{"id":"x"}]})"}) {
    Sample s;
    EXPECT_TRUE(Decode(in, s)) << in;
  }
}

// ---------------------------------------------------------------------------
// The codec's scanner accepts what a conforming parser (nlohmann's) accepts
// and reads the same values.

void ExpectSameAsReference(const std::string& in) {
  // The helper returns a description when the codec and the reference parser read the input
  // differently, and nothing when they agree.
  const std::optional<std::string> differs =
      test::JsonReferenceDisagreement(in);
  // Only the first 300 bytes of the input are shown, since many inputs are long.
  ASSERT_FALSE(differs) << *differs << "\n" << in.substr(0, 300);
}

// Documents that use every kind of token, and each of them broken in every
// place: cut short, one byte deleted, one byte replaced.
std::vector<std::string> ScannerInputs() {
  // There are three seeds. The first has every escape, number form and nesting kind plus an
  // unknown key. The second has multi-byte text, case-folded keys, a lone surrogate escape and
  // INT64_MAX. The third is a top-level array holding a number too large for a double.
  const std::vector<std::string> seeds = {
      R"( {"version":-12,"agentId":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00z",)"
      R"("enabled":true,"unchanged":null,"lastError":"e","server":)"
      R"({"name":"s","localPort":0,"on":false},"tunnels":[{"name":"x"},)"
      R"(null,{"localPort":18446744073709551615}],"maybe":[],)"
      R"("tags":["\u0041",""],"x":[1.5e-3,-0.0E+2,{"y":[[]]},false]} )",
      "{\"agentId\":\"caf\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x98\x80\","
      "\"Server\":{\"LOCALPORT\":9},\"extra\":{\"k\":\"\\uD800\"},"
      "\"version\":9223372036854775807}",
      R"([1,-1,0,1e400,"s",true,null,{}])",
  };
  // The explicit length of 17 keeps the terminating NUL as a replacement byte after the 16 visible
  // ones.
  const std::string replacements = std::string("\"\\,:{}[]0-e. x\x01\xFF", 17);
  // For a seed of n bytes this yields 1 + 19n inputs: n prefixes, n one-byte deletions and 17n
  // replacements.
  std::vector<std::string> out;
  for (const std::string& seed : seeds) {
    out.push_back(seed);
    for (size_t i = 0; i < seed.size(); ++i) {
      // The first prefix is the empty string, so the full seed itself appears only through the
      // push above.
      out.push_back(seed.substr(0, i));
      out.push_back(seed.substr(0, i) + seed.substr(i + 1));
      for (char c : replacements) {
        std::string v = seed;
        v[i] = c;
        out.push_back(v);
      }
    }
  }
  return out;
}

TEST(JsonScanner, SameReadingAsReferenceParser) {
  for (const std::string& in : ScannerInputs()) {
    ExpectSameAsReference(in);
    // Returning at the first fatal failure keeps one broken reading from being reported for
    // thousands of inputs.
    if (HasFatalFailure()) return;
  }
}

// The plain-run scan's fast paths (sixteen and eight bytes at a time, then
// one) stop at the first byte that is not printable ASCII, quote or
// backslash, wherever it is, and at nothing else.
TEST(JsonScanner, PlainRunEndFindsFirstStopAtEveryPosition) {
  // The stops cover quote, backslash, NUL, the highest control byte, LF, DEL and two bytes at or
  // above 0x80. The other bytes are printable ASCII, including bytes adjacent in value to the
  // stops, such as space, '!', '#', '[' and '~'.
  const char stops[] = {'"', '\\', '\0', '\x1f', '\n', '\x7f', '\x80', '\xff'};
  const char others[] = {' ', 'a', '~', '!', '#', '[', '/', '0'};
  // Sizes 0 to 40 put the stop in the first, second and third sixteen-byte block and in the eight-
  // and one-byte tails. When at equals size no stop is planted, so the scan must return the end.
  for (size_t size = 0; size <= 40; ++size) {
    for (size_t at = 0; at <= size; ++at) {
      std::string text(size, 'x');
      // (i * 7 + size) % 8 changes which bytes sit around the stop from one size to the next.
      for (size_t i = 0; i < size; ++i) text[i] = others[(i * 7 + size) % 8];
      for (char stop : stops) {
        std::string t = text;
        if (at < size) {
          t[at] = stop;
          if (at + 1 < size) t[at + 1] = '"';  // a later stop changes nothing
        }
        // PlainRunEnd returns a pointer to the first stop byte, or the end pointer when there is
        // none.
        const char* end = PlainRunEnd(t.data(), t.data() + t.size());
        ASSERT_EQ(static_cast<size_t>(end - t.data()), at)
            << "size " << size << " stop " << int(stop);
      }
    }
  }
}

// A list of records is counted before it is filled, so that it is
// allocated once at its final size; strings with brackets, commas and
// escaped quotes do not upset the count.
TEST(JsonScanner, ListOfRecordsAllocatedOnce) {
  // Each element holds a string with ']', '}', ',', '[' and an escaped quote and backslash, plus
  // an unknown nested array. The count must treat none of these as element boundaries.
  std::string in = R"({"tunnels":[)";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) in += ", ";
    in += R"({"name":"a,]}\"[{\\","localPort":1, "x":[{"y":[1,2]}]})";
  }
  in += "]}";
  Sample s;
  ASSERT_TRUE(Decode(in, s));
  EXPECT_EQ(s.Tunnels.size(), 1000u);
  // A capacity equal to the size shows the list was sized once for all 1000 elements.
  EXPECT_EQ(s.Tunnels.capacity(), 1000u);
  // The escapes decode to a bare quote and a bare backslash.
  EXPECT_EQ(s.Tunnels[999].Name, "a,]}\"[{\\");
}

// A long list of records: elements of every shape, about 46 bytes each.
std::string LongList(int n) {
  // Elements cycle through five shapes by i % 5, and every seventh separator carries blanks and a
  // newline.
  std::string in = R"({"version":7,"tunnels":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) in += i % 7 == 0 ? " ,\n " : ",";
    switch (i % 5) {
      // Escaped text with a port equal to the index.
      case 0:
        in += R"({"name":"caf\u00e9 \"q\" )" + std::to_string(i) +
              R"(","localPort":)" + std::to_string(i) + R"(,"on":true})";
        break;
      // Multi-byte text containing "]},{", a key read as localPort only through case folding, and
      // a negative port.
      case 1:
        in += "{\"name\":\"\xe6\x9d\xb1\xe4\xba\xac ]},{ " + std::to_string(i) +
              "\",\"LOCALPORT\":-" + std::to_string(i) + "}";
        break;
      // A null element decodes to a default record.
      case 2:
        in += "null";
        break;
      // Keys in an order different from Describe.
      case 3:
        in += R"({"on":false,"name":"plain name number )" + std::to_string(i) +
              R"(","localPort":1})";
        break;
      // With repeated keys the later name and on win, and null leaves localPort at 0. This element
      // therefore decodes as name "y", port 0, on false.
      default:
        in +=
            R"({"name":"x","name":"y","localPort":null,"on":true,"on":false})";
        break;
    }
  }
  // A member after the list checks that decoding carries on correctly once the counted list ends.
  return in + R"(],"tags":["end"]})";
}

// The same list broken in many places: a wrong type, an unknown key, a
// syntax error, a bad escape or byte, an element too many or too few;
// early, in the middle, late.
std::vector<std::string> LongListVariants(int n) {
  const std::string base = LongList(n);
  // The first variant is the unbroken list.
  std::vector<std::string> out = {base};
  // Each fault is inserted whole before an element, and most end in a comma so that only the fault
  // itself is wrong. "," and "]" break the list's structure, while "5," and "[]," are elements of
  // the wrong type.
  const std::string faults[] = {
      R"({"localPort":"x"},)",
      R"({"extra":[1,{"a":[]}]},)",
      R"({"name":1},)",
      "5,",
      "{\"name\":\"\xff\"},",
      R"({"name":"\uDC00"},)",
      R"({"name" "x"},)",
      ",",
      R"({"name":"unterminated},)",
      "]",
      R"({"on":1e400},)",
      "[],",
  };
  // There are five places: near the start, at a third, a half and three quarters, and near the
  // end. Each gets every fault and also a cut at that place.
  for (size_t at : {size_t{40}, base.size() / 3, base.size() / 2,
                    base.size() * 3 / 4, base.size() - 40}) {
    // The start of the element at or after `at`, or of the last one.
    size_t element = base.find("{\"", at);
    // When no element starts at or after `at`, the last element is used.
    if (element == std::string::npos) element = base.rfind("{\"");
    for (const std::string& fault : faults) {
      std::string v = base;
      v.insert(element, fault);
      out.push_back(v);
    }
    // The document cut short at the same place.
    out.push_back(base.substr(0, at));
  }
  // A decoder's fault early and a syntax error late (later in the list, or
  // after the list): which one counts depends on whose fault it is.
  const size_t early = base.find("{\"", 40);
  // Pairs an early decoder fault (a wrong type, or an unknown key that strict mode rejects) with a
  // later syntax error.
  for (std::string_view fault : {R"({"localPort":"x"},)", R"({"x":1},)"}) {
    std::string v;
    for (size_t late : {base.size() / 8, base.size() * 3 / 4}) {
      v = base;
      // The late insertion is made first so that `early`, which lies before it, still points at
      // the same element.
      v.insert(base.find("{\"", late), R"({"name" "x"},)");
      v.insert(early, fault);
      out.push_back(v);
    }
    v = base;
    v.insert(early, fault);
    // The early fault together with stray content after the document.
    out.push_back(v + "x");
  }
  return out;
}

TEST(JsonLongLists, SameReadingAsReferenceParser) {
  for (int n : {6000, 30000}) {
    for (const std::string& in : LongListVariants(n)) {
      ExpectSameAsReference(in);
      if (HasFatalFailure()) return;
    }
  }
  Sample s;
  // LongList uses no key outside Describe, so strict mode accepts it. Since 11996 % 5 is 1,
  // element 11996 has the multi-byte shape with port -11996.
  ASSERT_TRUE(Decode(LongList(12000), s, Mode::kStrict));
  ASSERT_EQ(s.Tunnels.size(), 12000u);
  EXPECT_EQ(s.Tunnels[11996].Name, "\xe6\x9d\xb1\xe4\xba\xac ]},{ 11996");
  EXPECT_EQ(s.Tunnels[11996].Port, -11996);
}

// A small envelope read together with the whole document.
struct Envelope {
  // Two members keyed like Sample's, so the same document feeds both.
  std::optional<bool> Unchanged;
  int64_t Version = 0;
};

template <class V>
void Describe(V& v, Envelope& e) {
  v("unchanged", e.Unchanged);
  v("version", e.Version);
}

// One pass gives what two passes give: the envelope's own outcome, and the
// document's outcome whenever the envelope decoded.
TEST(JsonDecodeBoth, SameAsTwoPasses) {
  std::vector<std::string> inputs = ScannerInputs();
  // Long lists, which are counted before they are filled.
  for (const std::string& in : LongListVariants(6000)) inputs.push_back(in);
  // The envelope's fault counts even after a fault of the document.
  inputs.push_back(R"({"extra":1,"unchanged":"yes"})");
  // Here the document's fault (a number in a list of records) comes before the envelope's (1.5
  // into an integer).
  inputs.push_back(R"({"tunnels":[5],"version":1.5})");
  for (const std::string& in : inputs) {
    Envelope env;
    Sample doc;
    // DecodeBoth reads the document once into both targets. Its First is compared with a
    // default-mode Decode of the envelope, and its Second with a strict Decode of the whole
    // Sample.
    const BothStatus both = DecodeBoth(in, env, doc, Mode::kStrict);
    Envelope env2;
    const Status first = Decode(in, env2);
    ASSERT_EQ(both.First.has_value(), first.has_value()) << in;
    // When the envelope fails, the document's outcome is not compared.
    if (!first) {
      EXPECT_EQ(both.First.error().text(), first.error().text()) << in;
      continue;
    }
    // The records are compared through their encodings.
    EXPECT_EQ(Encode(env), Encode(env2)) << in;
    Sample doc2;
    const Status second = Decode(in, doc2, Mode::kStrict);
    ASSERT_EQ(both.Second.has_value(), second.has_value()) << in;
    if (second) {
      EXPECT_EQ(Encode(doc), Encode(doc2)) << in;
    } else {
      EXPECT_EQ(both.Second.error().text(), second.error().text()) << in;
    }
  }
}

TEST(JsonDecodeBoth, EnvelopeFaultWinsOverEarlierDocumentFault) {
  Envelope env;
  Sample doc;
  // In strict mode "extra" is a document fault that comes first, but First still reports the
  // envelope's own type error.
  const BothStatus got =
      DecodeBoth(R"({"extra":1,"unchanged":"yes"})", env, doc, Mode::kStrict);
  ASSERT_FALSE(got.First);
  EXPECT_EQ(got.First.error().text(),
            "json: cannot decode string into boolean member \"unchanged\"");

  const BothStatus ok = DecodeBoth(
      R"({"version":3,"extra":1,"unchanged":true})", env, doc, Mode::kStrict);
  ASSERT_TRUE(ok.First);
  EXPECT_EQ(env.Unchanged, true);
  EXPECT_EQ(env.Version, 3);
  ASSERT_FALSE(ok.Second);
  EXPECT_EQ(ok.Second.error().text(), "json: unknown field \"extra\"");
}

// ---------------------------------------------------------------------------
// Encoding.

TEST(Json, EncodeQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash/", R"("back\\slash/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Invalid UTF-8: one U+FFFD per bad byte, valid text around it kept.
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      // An overlong form and an encoded surrogate: every byte is bad.
      {"\xC0\xAF\xED\xA0\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteString(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(Json, EncodeRecord) {
  Sample s;
  // A default Sample encodes to kEmptySample.
  EXPECT_EQ(Encode(s), kEmptySample);

  s.Version = -3;
  s.AgentID = "a<b";
  s.Unchanged = false;
  s.LastError = "";
  s.Server = Inner{"s", 8080, true};
  s.Tunnels = {Inner{"t", 1, false}, Inner{}};
  s.Maybe.emplace();
  s.Tags = {"x", ""};
  EXPECT_EQ(Encode(s),
            R"({"version":-3,"agentId":"a\u003cb","token":"","enabled":false,)"
            R"("unchanged":false,"lastError":"",)"
            R"("server":{"name":"s","localPort":8080,"on":true},)"
            R"("tunnels":[{"name":"t","localPort":1,"on":false},)"
            R"({"name":"","localPort":0,"on":false}],"maybe":[],)"
            R"("tags":["x",""]})");
}

TEST(Json, EncodeOmitEmpty) {
  Omitting o;
  // Every flagged member at its default is dropped except the record R.
  EXPECT_EQ(Encode(o), R"({"r":{"name":"","localPort":0,"on":false}})");

  // Present optionals count as set whatever they hold.
  o.OB = false;
  o.OS = "";
  o.OL.emplace();
  EXPECT_EQ(Encode(o), R"({"ob":false,"os":"","ol":[],)"
                       R"("r":{"name":"","localPort":0,"on":false}})");

  Omitting full;
  // Set members are written in Describe order, just as without the flag.
  full.B = true;
  full.N = -1;
  full.S = "s";
  full.L = {"l"};
  EXPECT_EQ(Encode(full), R"({"b":true,"n":-1,"s":"s","l":["l"],)"
                          R"("r":{"name":"","localPort":0,"on":false}})");
}

// The indented layout uses two spaces per level, ": " after each key, and no newline after the
// closing brace.
TEST(Json, EncodeIndentedCredentialLayout) {
  Credential c{"id-1", "tok<&>", "https://cp.example/"};
  EXPECT_EQ(EncodeIndented(c),
            "{\n"
            "  \"agentId\": \"id-1\",\n"
            "  \"agentToken\": \"tok\\u003c\\u0026\\u003e\",\n"
            "  \"serverBaseUrl\": \"https://cp.example/\"\n"
            "}");
  // Empty text is still written as "" in indented form.
  EXPECT_EQ(EncodeIndented(Credential{}),
            "{\n"
            "  \"agentId\": \"\",\n"
            "  \"agentToken\": \"\",\n"
            "  \"serverBaseUrl\": \"\"\n"
            "}");
}

TEST(Json, EncodeIndentedNested) {
  Sample s;
  s.Tunnels = {Inner{"t", 1, true}};
  s.Tags = {"x"};
  // Nested objects and lists open on the key's line and close on their own line at the parent's
  // indent, and null stays on the key's line.
  EXPECT_EQ(EncodeIndented(s),
            "{\n"
            "  \"version\": 0,\n"
            "  \"agentId\": \"\",\n"
            "  \"token\": \"\",\n"
            "  \"enabled\": false,\n"
            "  \"unchanged\": null,\n"
            "  \"lastError\": null,\n"
            "  \"server\": {\n"
            "    \"name\": \"\",\n"
            "    \"localPort\": 0,\n"
            "    \"on\": false\n"
            "  },\n"
            "  \"tunnels\": [\n"
            "    {\n"
            "      \"name\": \"t\",\n"
            "      \"localPort\": 1,\n"
            "      \"on\": true\n"
            "    }\n"
            "  ],\n"
            "  \"maybe\": null,\n"
            "  \"tags\": [\n"
            "    \"x\"\n"
            "  ]\n"
            "}");
}

TEST(Json, RoundTrip) {
  Sample s;
  // Extremes and hard text: INT64_MIN, a NUL inside text, a control byte, quote, backslash, HTML
  // characters, U+2028 and multi-byte text.
  s.Version = INT64_MIN;
  s.AgentID = std::string("ctl\0", 4) + "\x1f\"\\<>&\xE2\x80\xA8\xC3\xA9";
  s.Token = "\xF0\x9F\x98\x80";
  s.Enabled = true;
  s.Unchanged = true;
  s.LastError = "err";
  s.Server = Inner{"srv", INT64_MAX, true};
  s.Tunnels = {Inner{"a", 1, true}, Inner{"b", 2, false}};
  s.Maybe = std::vector<Inner>{Inner{"m", 3, true}};
  s.Tags = {"", "t"};
  const std::string once = Encode(s);
  Sample back;
  ASSERT_TRUE(Decode(once, back, Mode::kStrict));
  // AgentID is compared directly so that the embedded NUL and control bytes are checked byte for
  // byte.
  EXPECT_EQ(back.AgentID, s.AgentID);
  EXPECT_EQ(back.Token, s.Token);
  // Encoding the decoded record yields the same text, so nothing that Encode shows is lost in
  // decoding.
  EXPECT_EQ(Encode(back), once);
  Credential c{"a", "b\n", "c"};
  Credential cback;
  // The indented output, whose token holds a newline, decodes in strict mode to the same record.
  ASSERT_TRUE(Decode(EncodeIndented(c), cback, Mode::kStrict));
  EXPECT_EQ(Encode(cback), Encode(c));
}

}  // namespace
}  // namespace quorin::json
