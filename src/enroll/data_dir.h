// Which data directory a command works in.
#ifndef QUORIN_ENROLL_DATA_DIR_H_
#define QUORIN_ENROLL_DATA_DIR_H_

#include <string>

#include "base/error.h"

namespace quorin::enroll {

// `explicit_dir` exactly as given (not cleaned, not trimmed) when it is not
// empty, else credential::DefaultDataDir().
Result<std::string> ResolveDataDir(const std::string& explicit_dir);

}  // namespace quorin::enroll

#endif  // QUORIN_ENROLL_DATA_DIR_H_
