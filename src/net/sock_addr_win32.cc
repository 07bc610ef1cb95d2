// Name resolution on Windows: GetAddrInfoW, and the system's English texts
// for Winsock errors.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <string>

#include "net/host_port.h"
#include "net/sock_addr.h"
#include "net/sock_addr_internal.h"
#include "platform/utf16_win32.h"

namespace quorin::net::internal {

// FormatMessageW is asked for US-English text first and, when that fails, for text in the system's
// default language.
std::string SocketErrorText(int code) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, static_cast<DWORD>(code),
                           MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    n = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0,
                       reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string text;
  if (n != 0 && buf != nullptr) {
    // System messages end in a line break and often a space; these are trimmed so the text fits
    // inside a longer message.
    while (n > 0 &&
           (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) {
      --n;
    }
    text = platform::FromUtf16(std::wstring_view(buf, n));
  }
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate buf, which must be released with
  // LocalFree.
  if (buf != nullptr) LocalFree(buf);
  // A code with no system text, say 99999, reads "winsock error 99999".
  if (text.empty()) text = "winsock error " + std::to_string(code);
  return text;
}

// WSAStartup for version 2.2 runs once per process; its result is kept, so every later call
// returns the same text, and a failure is never retried.
std::string SocketStartupError() {
  static std::once_flag once;
  static int err = 0;
  std::call_once(once, [] {
    WSADATA data;
    err = WSAStartup(MAKEWORD(2, 2), &data);
  });
  return err == 0 ? "" : "WSAStartup: " + SocketErrorText(err);
}

Lookup LookupHost(const std::string& host, int port, bool numeric_only) {
  // The wide API needs UTF-16; an empty host stays empty and becomes a null node below.
  std::wstring whost = platform::ToUtf16(host);
  std::wstring service = std::to_wstring(port);
  const ADDRINFOW hints = LookupHints<ADDRINFOW>(numeric_only);
  ADDRINFOW* res = nullptr;
  Lookup out;
  int rc = GetAddrInfoW(whost.empty() ? nullptr : whost.c_str(),
                        service.c_str(), &hints, &res);
  if (rc != 0) {
    // GetAddrInfoW returns the error code itself; both not-found codes become "no such host",
    // matching the POSIX wording.
    out.Error = rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA
                    ? "no such host"
                    : SocketErrorText(rc);
    return out;
  }
  AppendAddrs(res, &out);
  FreeAddrInfoW(res);
  return out;
}

void SetPort(SockAddr* addr, int port) {
  // The port is converted once to network order and written into whichever family the address has.
  u_short p = htons(static_cast<u_short>(port));
  if (addr->Family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(addr->Storage)->sin_port = p;
  } else if (addr->Family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(addr->Storage)->sin6_port = p;
  }
}

std::string AddrText(const SockAddr& addr) {
  wchar_t host[NI_MAXHOST];
  wchar_t serv[NI_MAXSERV];
  if (GetNameInfoW(reinterpret_cast<const sockaddr*>(addr.Storage), addr.Len,
                   host, NI_MAXHOST, serv, NI_MAXSERV,
                   NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  // Both numeric strings come back as UTF-16 and are converted to UTF-8 before JoinHostPort.
  return JoinHostPort(platform::FromUtf16(host), platform::FromUtf16(serv));
}

}  // namespace quorin::net::internal
