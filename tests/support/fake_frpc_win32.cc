// Where the stand-in is for a Windows test program run under Wine.
#include "support/fake_frpc.h"

namespace quorin::test {

// The build tree is a Linux one; under Wine, drive Z: is its root.
std::string FakeFrpcPath() {
  std::string p = QUORIN_FAKE_FRPC;
  if (p.empty() || p[0] != '/') return p;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return "Z:" + p;
}

}  // namespace quorin::test
