// A small text helper shared by the two HTTP transports.
#ifndef QUORIN_NET_HTTP_INTERNAL_H_
#define QUORIN_NET_HTTP_INTERNAL_H_

#include <chrono>
#include <string>
#include <string_view>

namespace quorin::net::internal {

// A time limit as error texts show it: "60s", or "300ms" when it is not a
// whole number of seconds.
std::string LimitText(std::chrono::milliseconds t);

}  // namespace quorin::net::internal

#endif  // QUORIN_NET_HTTP_INTERNAL_H_
