// Small text helpers shared by the two HTTP transports.
#ifndef QUORIN_NET_HTTP_INTERNAL_H_
#define QUORIN_NET_HTTP_INTERNAL_H_

#include <chrono>
#include <string>
#include <string_view>

namespace quorin::net::internal {

// A time limit as error texts show it: "60s", or "300ms" when it is not a
// whole number of seconds.
std::string LimitText(std::chrono::milliseconds t);

// %XX escapes decoded (proxy user names and passwords); anything else,
// malformed escapes included, is kept as it is.
std::string PercentDecode(std::string_view s);

}  // namespace quorin::net::internal

#endif  // QUORIN_NET_HTTP_INTERNAL_H_
