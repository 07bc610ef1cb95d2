// Where the stand-in is on POSIX: the path the build gave it.
#include "support/fake_frpc.h"

namespace quorin::test {

std::string FakeFrpcPath() { return QUORIN_FAKE_FRPC; }

}  // namespace quorin::test
