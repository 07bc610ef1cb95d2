// TempDir: a fresh private folder under the system's temporary folder.
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <system_error>

namespace quorin::test {
namespace {

std::string Utf8(const std::filesystem::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

TempDir::TempDir() {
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

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::path() const { return Utf8(path_); }

std::string TempDir::Join(const std::string& name) const {
  return Utf8(path_) +
         static_cast<char>(std::filesystem::path::preferred_separator) + name;
}

}  // namespace quorin::test
