#include "net/cert_names.h"

#include <string_view>

#include "base/text.h"
#include "net/ip.h"

namespace quorin::net {
namespace {

// Whether the dNSName `pattern` stands for `host` (a name without a
// trailing dot).
bool nameMatches(std::string_view pattern, std::string_view host) {
  if (pattern.find('*') == std::string_view::npos) {
    return !pattern.empty() && AsciiEqualFold(pattern, host);
  }
  // "*." and then at least two labels, with no other '*' anywhere.
  if (!pattern.starts_with("*.")) return false;
  std::string_view parent = pattern.substr(2);
  const size_t dot = parent.find('.');
  if (parent.find('*') != std::string_view::npos ||
      dot == std::string_view::npos || dot == 0 || parent.ends_with('.')) {
    return false;
  }
  // One whole, non-empty label of the host stands in for the '*'.
  const size_t first = host.find('.');
  if (first == std::string_view::npos || first == 0) return false;
  return AsciiEqualFold(host.substr(first + 1), parent);
}

}  // namespace

bool CertNamesHost(const CertNames& names, std::string_view host) {
  // "example.com." is the name "example.com", which is how certificates
  // write it.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  if (auto ip = ParseIP(host)) {
    const size_t size = ip->V6 ? 16 : 4;
    for (const std::string& entry : names.IPs) {
      if (entry.size() == size &&
          std::string_view(entry) ==
              std::string_view(reinterpret_cast<const char*>(ip->Bytes.data()),
                               size)) {
        return true;
      }
    }
    return false;
  }
  // A host is no pattern: a '*' in it matches nothing.
  if (host.find('*') != std::string_view::npos) return false;
  for (const std::string& entry : names.DNS) {
    if (nameMatches(entry, host)) return true;
  }
  return false;
}

}  // namespace quorin::net
