// Writing a whole buffer to a POSIX descriptor (file, pipe or terminal).
#ifndef QUORIN_PLATFORM_WRITE_ALL_POSIX_H_
#define QUORIN_PLATFORM_WRITE_ALL_POSIX_H_

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace quorin::platform {

// Writes all of `data` to `fd`, going on after short writes and interrupts.
// Returns 0, or the errno of the write that failed; a write that takes
// nothing fails with EIO rather than being repeated for ever.
inline int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace quorin::platform

#endif  // QUORIN_PLATFORM_WRITE_ALL_POSIX_H_
