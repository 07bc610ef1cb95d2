// The wording of a time-out, shared by the two HTTP transports.
#ifndef QUORIN_NET_HTTP_INTERNAL_H_
#define QUORIN_NET_HTTP_INTERNAL_H_

#include <chrono>
#include <string>
#include <string_view>

namespace quorin::net::internal {

// "time limit of 60s exceeded while <during>", the limit shown as "300ms"
// when it is not a whole number of seconds.
std::string TimeLimitText(std::chrono::milliseconds limit,
                          std::string_view during);

}  // namespace quorin::net::internal

#endif  // QUORIN_NET_HTTP_INTERNAL_H_
