// libFuzzer target for what the agent reads out of frpc's output: the
// colour stripper and the tracker of frpc's state. The first two bytes pick
// where the rest is cut into three chunks.
//
// Invariants:
//   - stripped text holds no ESC byte, and comes out the same however the
//     input is cut;
//   - filtered text is valid UTF-8 without controls but tab and line feed
//     (and ESC only in colour sequences when they are kept), and comes out
//     the same however the input is cut;
//   - the tracker ends in the same state however the input is cut.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ansi.h"
#include "base/text.h"
#include "frpc/client_state.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "frpc_output_fuzz: %s\n", what);
  std::abort();
}

bool Same(const quorin::frpc::ClientState& a,
          const quorin::frpc::ClientState& b) {
  if (a.Informs != b.Informs || a.LoggedIn != b.LoggedIn ||
      a.ConnectError != b.ConnectError || a.Proxies.size() != b.Proxies.size()) {
    return false;
  }
  for (auto ia = a.Proxies.begin(), ib = b.Proxies.begin();
       ia != a.Proxies.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.Started != ib->second.Started ||
        ia->second.Error != ib->second.Error) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t cut1 = in.empty() ? 0 : data[0] % (in.size() + 1);
  size_t cut2 = in.empty() ? 0 : cut1 + data[1] % (in.size() - cut1 + 1);
  const std::string_view parts[] = {in.substr(0, cut1),
                                    in.substr(cut1, cut2 - cut1),
                                    in.substr(cut2)};

  std::string whole = quorin::AnsiStripper().Strip(in);
  Check(whole.find('\x1b') == std::string::npos, "ESC left in the text");
  quorin::AnsiStripper stripper;
  std::string pieces;
  for (std::string_view p : parts) stripper.Append(p, &pieces);
  Check(pieces == whole, "stripped text depends on the cut");

  for (bool colours : {false, true}) {
    std::string once;
    quorin::ControlFilter(colours).Append(in, &once);
    quorin::ControlFilter filter(colours);
    std::string cut;
    for (std::string_view p : parts) filter.Append(p, &cut);
    Check(cut == once, "filtered text depends on the cut");
    Check(quorin::IsValidUtf8(once), "filtered text is not UTF-8");
    for (size_t i = 0; i < once.size();) {
      const quorin::DecodedRune d = quorin::DecodeRune(once.substr(i));
      const char32_t r = d.Rune;
      const bool control =
          (r < 0x20 && r != '\t' && r != '\n') || (r >= 0x7F && r <= 0x9F);
      Check(!control || (colours && r == 0x1B), "a control got through");
      i += d.Size;
    }
  }

  const auto t0 = std::chrono::steady_clock::time_point{};
  quorin::frpc::StateTracker one(t0, nullptr);
  (void)one.Write(in);
  quorin::frpc::StateTracker three(t0, nullptr);
  for (std::string_view p : parts) (void)three.Write(p);
  Check(Same(one.Snapshot(), three.Snapshot()), "state depends on the cut");
  return 0;
}
