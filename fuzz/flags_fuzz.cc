// libFuzzer target for the option parser. The input is an argument list,
// arguments separated by NUL bytes, parsed against the options of `enroll`
// plus a one-letter one.
//
// Invariants:
//   - a successful parse writes nothing, and the remaining arguments are a
//     suffix of the input;
//   - a failed one writes one message and the listing, and exits 0 only for
//     a help request;
//   - what a successful parse gives (values and remaining arguments) comes
//     back the same from the canonical argument list "--name=value"...,
//     "--", rest... .
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer.h"
#include "cli/flags.h"

namespace {

using quorin::cli::FlagSet;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "flags_fuzz: %s\n", what);
  std::abort();
}

class Capture : public quorin::Writer {
 public:
  quorin::Status Write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

// No argument holds a NUL byte, so no value can equal this one.
const std::string kUnset("\0unset", 6);

struct Parsed {
  quorin::cli::ParseOutcome outcome;
  std::map<std::string, std::string> values;  // name -> value or kUnset
  std::vector<std::string> rest;
  std::string err;
};

Parsed Parse(const std::vector<std::string>& args) {
  Parsed p;
  Capture err;
  FlagSet flags("enroll", &err);
  for (const char* name : {"server", "token", "data-dir", "v"}) {
    p.values[name] = kUnset;
  }
  for (auto& [name, value] : p.values) flags.String(name, "help\ntext", &value);
  p.outcome = flags.Parse(args);
  if (p.outcome.Ok) p.rest.assign(flags.Args().begin(), flags.Args().end());
  p.err = std::move(err.text);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }

  const Parsed p = Parse(args);
  if (!p.outcome.Ok) {
    Check(p.outcome.ExitStatus == 0 || p.outcome.ExitStatus == 2,
          "exit status");
    const size_t usage = p.err.find("Usage of enroll:\n");
    Check(usage != std::string::npos, "the listing follows a failure");
    // Help prints the listing alone; an error one message line before it.
    if (p.outcome.ExitStatus == 0) {
      Check(usage == 0, "help prints only the listing");
    } else {
      const std::string_view message(p.err.data(), usage);
      Check(message.starts_with("bad flag syntax: ") ||
                message.starts_with("flag provided but not defined: -") ||
                message.starts_with("flag needs an argument: -"),
            "the message before the listing");
    }
    return 0;
  }
  Check(p.err.empty(), "a successful parse writes nothing");
  Check(p.rest.size() <= args.size(), "rest within the arguments");
  Check(std::equal(p.rest.begin(), p.rest.end(),
                   args.end() - static_cast<ptrdiff_t>(p.rest.size())),
        "the rest is a suffix of the arguments");

  std::vector<std::string> canonical;
  for (const auto& [name, value] : p.values) {
    if (value != kUnset) canonical.push_back("--" + name + "=" + value);
  }
  canonical.push_back("--");
  canonical.insert(canonical.end(), p.rest.begin(), p.rest.end());
  const Parsed q = Parse(canonical);
  Check(q.outcome.Ok, "the canonical list parses");
  Check(q.values == p.values, "the canonical list gives the same values");
  Check(q.rest == p.rest, "the canonical list leaves the same arguments");
  return 0;
}
