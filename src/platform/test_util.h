// Helpers for tests that touch the process environment and the file system.
// Header-only; not linked into the agent.
#ifndef QUORIN_PLATFORM_TEST_UTIL_H_
#define QUORIN_PLATFORM_TEST_UTIL_H_

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/env.h"

namespace quorin::test {

// Sets or removes an environment variable for the lifetime of the object and
// restores the earlier state afterwards.
class ScopedEnv {
 public:
  // Sets `name` to `value`, or removes it when `value` is nullopt.
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), saved_(env::Get(name_)) {
    Apply(value);
  }
  ~ScopedEnv() { Apply(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      (void)env::Set(name_, *value);
    } else {
      (void)env::Unset(name_);
    }
  }

  std::string name_;
  std::optional<std::string> saved_;
};

// A new empty directory (mode 0700) under the system's temporary folder,
// removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    static std::atomic<unsigned> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("quorin-test-" + std::to_string(stamp) + "-" +
                      std::to_string(counter++));
      if (std::filesystem::create_directory(path_)) break;
    }
    // Private whatever the umask, as the agent wants its data directory.
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's path in UTF-8, with the native separators.
  std::string path() const { return Utf8(path_); }
  // path() joined with `name` by the native separator.
  std::string Join(const std::string& name) const {
    return Utf8(path_) +
           static_cast<char>(std::filesystem::path::preferred_separator) + name;
  }

 private:
  static std::string Utf8(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
  }

  std::filesystem::path path_;
};

}  // namespace quorin::test

#endif  // QUORIN_PLATFORM_TEST_UTIL_H_
