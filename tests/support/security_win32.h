// Windows only: the access rules of a file as the tests check them, and
// whether they run under Wine, which keeps no such rules.
#ifndef QUORIN_TESTS_SUPPORT_SECURITY_WIN32_H_
#define QUORIN_TESTS_SUPPORT_SECURITY_WIN32_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorin::test {

// Wine derives access rules from the Unix mode and stores no others.
bool UnderWine();

// A file's discretionary access control list.
struct Dacl {
  bool is_protected = false;  // inherits nothing from the parent folder
  bool present = false;       // false: a null DACL, which lets anyone in
  struct Entry {
    uint8_t type = 0;  // ACCESS_ALLOWED_ACE_TYPE, ...
    uint32_t mask = 0;
  };
  std::vector<Entry> entries;
};

// The DACL of `path`; nullopt when it cannot be read.
std::optional<Dacl> ReadDacl(const std::string& path);

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_SECURITY_WIN32_H_
