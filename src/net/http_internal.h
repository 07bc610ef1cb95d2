// Wording shared by the two HTTP transports: time-outs, a proxy that wants
// other credentials, an answer head over the limit, and the hints for a URL
// whose scheme does not match what the server speaks. Each transport knows
// the condition in its own terms; the words are said once, here.
#ifndef QUORIN_NET_HTTP_INTERNAL_H_
#define QUORIN_NET_HTTP_INTERNAL_H_

#include <chrono>
#include <string>
#include <string_view>

#include "net/url.h"

namespace quorin::net::internal {

// Added to "unsupported protocol scheme ..." for a URL that names a server
// but no http or https scheme ("127.0.0.1:8080", "htps://host").
inline constexpr std::string_view kSchemeHint =
    " (the server URL must start with https://, for example "
    "https://control.example.com)";

// For a TLS handshake that met a server speaking something else, which is
// most often plain HTTP behind an https:// URL.
inline constexpr std::string_view kPlainHttpHint =
    "the server may speak plain http: check the URL's scheme";

// For an answer head longer than wire::kMaxHeadSize.
inline constexpr std::string_view kHeadTooLongText =
    "the answer head is too long";

// For a plain-HTTP request that the server ended without a word: a TLS
// server drops (or resets) a connection whose first bytes are no handshake.
inline constexpr std::string_view kExpectsHttpsHint =
    "it may expect https: check that the URL starts with https://";

// Whether kExpectsHttpsHint fits a request that got no answer: one sent in
// plain HTTP straight to the server (through a proxy, it was the proxy that
// ended the connection).
bool MayExpectHttps(const ParsedURL& url, bool via_proxy);

// Whether a proxy's answer `status` refuses the credentials of the setting:
// a 407, or a 401 to CONNECT (only the proxy can have sent it there; some
// proxies answer a wrong password with 401).
bool IsProxyAuthRefusal(int status, bool to_connect);

// "the proxy refused the request (407): check the user and password in
// HTTPS_PROXY", naming the variable that the proxy came from.
std::string ProxyRefusedText(int status, std::string_view variable);

// "time limit of 60s exceeded while <during>", the limit shown as "300ms"
// when it is not a whole number of seconds.
std::string TimeLimitText(std::chrono::milliseconds limit,
                          std::string_view during);

}  // namespace quorin::net::internal

#endif  // QUORIN_NET_HTTP_INTERNAL_H_
