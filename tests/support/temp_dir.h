// A scratch folder for one test: new, private and empty, and removed with
// everything in it when the test is done.
#ifndef QUORIN_TESTS_SUPPORT_TEMP_DIR_H_
#define QUORIN_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>

namespace quorin::test {

// A new empty directory (mode 0700) under the system's temporary folder.
// Test binaries of several builds may run at once: every folder is a fresh
// one, whoever else makes theirs beside it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's path in UTF-8, with the native separators.
  std::string path() const;
  // path() joined with `name` by the native separator.
  std::string Join(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_TEMP_DIR_H_
