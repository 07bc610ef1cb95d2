// Domain-name rule of the configuration document. A domain is one or more
// labels separated by single dots; each label is 1 to 63 characters of a-z,
// 0-9 and '-', and neither begins nor ends with '-'. No trailing dot; a
// single label and all-digit labels are fine. This is exactly the anchored
// expression
//   ^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*$
// matched by hand in one linear pass (the tests hold it against RE2).
#ifndef QUORIN_CONFIG_DOMAIN_H_
#define QUORIN_CONFIG_DOMAIN_H_

#include <cstddef>
#include <string_view>

namespace quorin::config {

inline constexpr size_t kMaxDomainBytes = 253;

// Whether the whole of `s` matches the expression above, byte for byte (no
// trimming or case folding: upper-case letters do not match).
bool MatchDomainPattern(std::string_view s);

// The document's domain test: `domain` with surrounding Unicode white space
// removed and lower-cased is non-empty, at most kMaxDomainBytes bytes long
// and matches the pattern.
bool IsValidDomain(std::string_view domain);

}  // namespace quorin::config

#endif  // QUORIN_CONFIG_DOMAIN_H_
