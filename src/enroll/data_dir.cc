#include "enroll/data_dir.h"

#include "credential/store.h"

namespace quorin::enroll {

Result<std::string> ResolveDataDir(const std::string& explicit_dir) {
  if (!explicit_dir.empty()) return explicit_dir;
  return credential::DefaultDataDir();
}

}  // namespace quorin::enroll
