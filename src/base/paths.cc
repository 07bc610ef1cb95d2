// Lexical path cleaning, joining and directory part for POSIX and Windows.
// The algorithm is the usual lexical one (as in Go's path/filepath): one pass
// that copies elements, drops "." and empty elements, and backs up over the
// previous element for "..", never past the root or a leading "..".
#include "base/paths.h"

#include <cctype>

namespace quorin {
namespace {

struct Rules {
  bool windows;
  char sep;
  bool isSep(char c) const { return c == '/' || (windows && c == '\\'); }
};

constexpr Rules kPosix{false, '/'};
constexpr Rules kWindows{true, '\\'};

std::string fromSlash(const Rules& rules, std::string s) {
  if (rules.windows) {
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
  }
  return s;
}

// Whether `s` begins with `prefix`, ignoring ASCII case and treating both
// separators alike; a longer `s` must continue with a separator.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (kWindows.isSep(prefix[i])) {
      if (!kWindows.isSep(s[i])) return false;
    } else if (std::toupper(static_cast<unsigned char>(prefix[i])) !=
               std::toupper(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return s.size() == prefix.size() || kWindows.isSep(s[prefix.size()]);
}

// Length of \\server\share (or \\.\UNC\server\share): up to, not including,
// the separator after the share name.
size_t uncLen(std::string_view p, size_t prefix) {
  int count = 0;
  for (size_t i = prefix; i < p.size(); ++i) {
    if (kWindows.isSep(p[i]) && ++count == 2) return i;
  }
  return p.size();
}

// Length of the leading volume name of a Windows path: a drive letter
// ("C:"), a UNC share ("\\server\share") or a device path ("\\.\COM1",
// "\\?\C:").
size_t windowsVolumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.empty() || !kWindows.isSep(p[0])) return 0;
  if (hasPrefixFold(p, "\\\\.\\UNC")) return uncLen(p, 8);
  if (hasPrefixFold(p, "\\\\.") || hasPrefixFold(p, "\\\\?") ||
      hasPrefixFold(p, "\\??")) {
    if (p.size() == 3) return 3;
    for (size_t i = 4; i < p.size(); ++i) {
      if (kWindows.isSep(p[i])) return i;
    }
    return p.size();
  }
  if (p.size() >= 2 && kWindows.isSep(p[1])) return uncLen(p, 2);
  return 0;
}

bool isUncOrDevice(std::string_view p) {
  return p.size() >= 2 && kWindows.isSep(p[0]) && kWindows.isSep(p[1]);
}

size_t volumeLen(const Rules& rules, std::string_view p) {
  return rules.windows ? windowsVolumeLen(p) : 0;
}

std::string clean(const Rules& rules, std::string_view original) {
  const size_t volLen = volumeLen(rules, original);
  const std::string_view vol = original.substr(0, volLen);
  const std::string_view path = original.substr(volLen);
  if (path.empty()) {
    // A UNC volume alone is complete; "C:" alone means the current directory
    // of that drive.
    if (volLen > 1 && rules.isSep(original[0]) && rules.isSep(original[1])) {
      return fromSlash(rules, std::string(original));
    }
    return fromSlash(rules, std::string(original) + ".");
  }
  const bool rooted = rules.isSep(path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // Whether `out` has stopped being a prefix of `path` at some point: only a
  // changed relative Windows path needs the guard at the end.
  bool changed = false;
  auto put = [&](char c) {
    if (!changed && (out.size() >= n || path[out.size()] != c)) changed = true;
    out.push_back(c);
  };
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] can not be backed over
  if (rooted) {
    put(rules.sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (rules.isSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || rules.isSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || rules.isSep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up over the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && !rules.isSep(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        // A leading ".." of a relative path stays.
        if (!out.empty()) put(rules.sep);
        put('.');
        put('.');
        dotdot = out.size();
      }
      // Right after a root, ".." is dropped.
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        put(rules.sep);
      }
      for (; r < n && !rules.isSep(path[r]); ++r) put(path[r]);
    }
  }
  if (out.empty()) put('.');
  if (rules.windows && volLen == 0 && changed) {
    // Keep a relative path from turning into one with a volume name ("a:b"
    // would name drive a) or into an NT namespace path ("\??\x").
    for (char c : out) {
      if (rules.isSep(c)) break;
      if (c == ':') {
        out.insert(0, ".\\");
        break;
      }
    }
    if (out.size() >= 3 && rules.isSep(out[0]) && out[1] == '?' &&
        out[2] == '?') {
      out.insert(0, "\\.");
    }
  }
  return fromSlash(rules, std::string(vol) + out);
}

std::string join(const Rules& rules, std::string_view a, std::string_view b) {
  std::string s;
  for (std::string_view e : {a, b}) {
    if (e.empty()) continue;
    if (s.empty()) {
      s.append(e);
      continue;
    }
    if (rules.windows) {
      const char last = s.back();
      if (rules.isSep(last)) {
        // Never make a UNC path out of non-UNC elements.
        while (!e.empty() && rules.isSep(e[0])) e.remove_prefix(1);
        // Nor "\??\", an NT namespace path, out of "\" and "??".
        if (s.size() == 1 && e.starts_with("??") &&
            (e.size() == 2 || rules.isSep(e[2]))) {
          s.append(".\\");
        }
      } else if (last != ':' || isUncOrDevice(s)) {
        // "C:" joined with "f" is "C:f", relative to that drive's current
        // directory; UNC and device paths ("\\?\C:") are always absolute.
        s.push_back(rules.sep);
      }
      s.append(e);
    } else {
      s.push_back(rules.sep);
      s.append(e);
    }
  }
  if (s.empty()) return "";
  return clean(rules, s);
}

std::string dir(const Rules& rules, std::string_view p) {
  const size_t volLen = volumeLen(rules, p);
  size_t i = p.size();
  while (i > volLen && !rules.isSep(p[i - 1])) --i;
  const std::string d = clean(rules, p.substr(volLen, i - volLen));
  const std::string vol = fromSlash(rules, std::string(p.substr(0, volLen)));
  if (d == "." && volLen > 2) return vol;  // a UNC share
  return vol + d;
}

}  // namespace

std::string CleanPosixPath(std::string_view p) { return clean(kPosix, p); }
std::string CleanWindowsPath(std::string_view p) { return clean(kWindows, p); }

std::string JoinPosixPath(std::string_view a, std::string_view b) {
  return join(kPosix, a, b);
}
std::string JoinWindowsPath(std::string_view a, std::string_view b) {
  return join(kWindows, a, b);
}

std::string PosixDir(std::string_view p) { return dir(kPosix, p); }
std::string WindowsDir(std::string_view p) { return dir(kWindows, p); }

}  // namespace quorin
