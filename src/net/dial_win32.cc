// TCP dial on Windows: GetAddrInfoW bounded by the deadline, then a
// non-blocking connect per address, waited for with select.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "net/dial.h"
#include "net/dial_internal.h"
#include "platform/utf16_win32.h"

namespace quorin::net {
namespace {

using internal::Deadline;
using internal::RemainingMs;

// One resolved address, copied out of the ADDRINFOW list so it outlives FreeAddrInfoW.
struct Addr {
  sockaddr_storage storage{};
  int len = 0;
  int family = 0;
};

struct Lookup {
  // GetAddrInfoW's return code: 0 on success, when addrs holds the results.
  int rc = 0;
  std::vector<Addr> addrs;
};

// The system's English text for a Winsock error, without its line break.
std::string wsaText(int code) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS;
  // English text is asked for first; if the system has none in that language, language 0 lets the
  // system choose.
  DWORD n = FormatMessageW(flags, nullptr, static_cast<DWORD>(code),
                           MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    n = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0,
                       reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string text;
  if (n != 0 && buf != nullptr) {
    // Trailing CR, LF and spaces are trimmed so the text can be placed inside a longer error
    // message.
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' ||
                     buf[n - 1] == L' ')) {
      --n;
    }
    text = platform::FromUtf16(std::wstring_view(buf, n));
  }
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) text = "winsock error " + std::to_string(code);
  return text;
}

int startupError() {
  // WSAStartup runs once per process and its result is cached, so a failed startup is reported by
  // every later dial without a retry.
  static std::once_flag once;
  static int err = 0;
  std::call_once(once, [] {
    WSADATA data;
    err = WSAStartup(MAKEWORD(2, 2), &data);
  });
  return err;
}

Lookup lookup(const std::wstring& host, const std::wstring& port, int flags) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // AI_NUMERICSERV keeps the port from being looked up as a service name; DialTCP always passes a
  // decimal number.
  hints.ai_flags = flags | AI_NUMERICSERV;
  ADDRINFOW* res = nullptr;
  Lookup out;
  // An empty host, as in ":80", goes to GetAddrInfoW as nullptr.
  out.rc = GetAddrInfoW(host.empty() ? nullptr : host.c_str(), port.c_str(),
                        &hints, &res);
  if (out.rc != 0) return out;
  for (ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
    // An entry too long for sockaddr_storage is skipped rather than truncated.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Addr a;
    memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<int>(ai->ai_addrlen);
    a.family = ai->ai_family;
    out.addrs.push_back(a);
  }
  FreeAddrInfoW(res);
  return out;
}

std::string lookupErrorText(int rc) {
  // Both not-found codes are worded "no such host", matching the error forms documented for
  // DialTCP.
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return "no such host";
  return wsaText(rc);
}

std::string addrText(const Addr& a) {
  wchar_t host[NI_MAXHOST];
  wchar_t serv[NI_MAXSERV];
  if (GetNameInfoW(reinterpret_cast<const sockaddr*>(&a.storage), a.len, host,
                   NI_MAXHOST, serv, NI_MAXSERV,
                   NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  // The numeric host and port go back through JoinHostPort so IPv6 gets brackets; "?" stands in
  // when they cannot be formatted.
  return JoinHostPort(platform::FromUtf16(host), platform::FromUtf16(serv));
}

// Connects to one address; the text of the failure, or empty on success.
std::string connectOne(const Addr& a, Deadline deadline) {
  SOCKET s = WSASocketW(a.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return "socket: " + wsaText(WSAGetLastError());
  std::string err;
  u_long nonblocking = 1;
  // Non-blocking mode makes connect return WSAEWOULDBLOCK at once, so the select loop below bounds
  // the wait.
  if (ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    err = "ioctlsocket: " + wsaText(WSAGetLastError());
  } else if (connect(s, reinterpret_cast<const sockaddr*>(&a.storage),
                     a.len) != 0) {
    int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) {
      err = "connect: " + wsaText(code);
    } else {
      for (;;) {
        long ms = RemainingMs(deadline);
        if (ms == 0) {
          err = internal::kTimeoutText;
          break;
        }
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        // The milliseconds left are split for timeval: 1500 ms gives 1 s and 500000 microseconds.
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        // Winsock ignores select's first argument; a failed connect shows up in the exception set
        // rather than as writable.
        int n = select(0, nullptr, &writable, &failed, &tv);
        if (n == SOCKET_ERROR) {
          err = "select: " + wsaText(WSAGetLastError());
          break;
        }
        if (n == 0) continue;  // the deadline check above ends the wait
        int so = 0;
        int len = sizeof so;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so),
                       &len) != 0) {
          so = WSAGetLastError();
        }
        // A socket in the exception set whose SO_ERROR reads 0 is still counted as refused.
        if (so == 0 && FD_ISSET(s, &failed)) so = WSAECONNREFUSED;
        if (so != 0) err = "connect: " + wsaText(so);
        break;
      }
    }
  }
  // The socket is closed on success too, since the dial only tests reachability.
  closesocket(s);
  return err;
}

}  // namespace

Status DialTCP(std::string_view address, std::chrono::milliseconds timeout) {
  Deadline deadline = std::chrono::steady_clock::now() + timeout;
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Error::Prefix("dial tcp: ", hp.error()));
  if (int err = startupError(); err != 0) {
    return Fail("dial tcp: WSAStartup: " + wsaText(err));
  }
  std::wstring host = platform::ToUtf16(hp->Host);
  std::wstring port = std::to_wstring(hp->Port);

  // Literal addresses resolve here without a helper thread; names go through RunUntil with an
  // empty stop token, so only the deadline ends that wait, and the timeout covers the lookup as
  // well as the connects.
  Lookup found = lookup(host, port, AI_NUMERICHOST);
  if (found.rc != 0) {
    auto named = internal::RunUntil<Lookup>(
        deadline, std::stop_token(),
        [host, port] { return lookup(host, port, 0); });
    std::string prefix = "dial tcp: lookup " + hp->Host + ": ";
    if (!named) return Fail(prefix + internal::kTimeoutText);
    if (named->rc != 0) return Fail(prefix + lookupErrorText(named->rc));
    found = std::move(*named);
  }
  if (found.addrs.empty()) {
    return Fail("dial tcp: lookup " + hp->Host + ": no such host");
  }

  std::string first_error;
  for (const Addr& a : found.addrs) {
    std::string err = connectOne(a, deadline);
    if (err.empty()) return {};
    if (first_error.empty()) first_error = "dial tcp " + addrText(a) + ": " + err;
    // Every address uses the one overall deadline, so a time-out leaves nothing for the next
    // address, while a refusal moves on to it.
    if (err == internal::kTimeoutText) break;
  }
  return Fail(first_error);
}

}  // namespace quorin::net
