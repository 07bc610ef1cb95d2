// Connects on Windows: overlapped ConnectEx calls whose completions arrive on
// one I/O completion port, which also carries the wake-ups. Unlike WSAPoll,
// which on Windows 10 before version 2004 never reports a refused connect,
// completions report every outcome, and Wine implements them faithfully.
#include <mswsock.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "net/connector.h"

namespace quorin::net::internal {
namespace {

// A connect in flight. The system writes into `Ov` until the completion is
// dequeued, so an abandoned Op lives on until then.
struct Op {
  OVERLAPPED Ov{};
  SOCKET Socket = INVALID_SOCKET;
  int Id = 0;
  bool Abandoned = false;
};

// How long the destructor waits for the system to give abandoned connects
// back before it leaves their memory (and the port) to the process.
constexpr DWORD kDrainMs = 50;

}  // namespace

int ConnectLimit(int wanted) { return std::max(wanted, 1); }

struct Connector::Impl {
  std::string error;
  HANDLE port = nullptr;
  std::unordered_map<int, Op*> ops;  // by id, in flight
  int abandoned = 0;                 // Ops whose completion is still due
  std::atomic<bool> wake_queued{false};
  LPFN_CONNECTEX connect_ex[2] = {nullptr, nullptr};  // AF_INET, AF_INET6
  int open = 0;
  int peak = 0;

  void closeSocket(SOCKET s) {
    closesocket(s);
    --open;
  }

  // ConnectEx is reached through the socket's provider, once per family.
  LPFN_CONNECTEX connectEx(SOCKET s, int family) {
    LPFN_CONNECTEX& fn = connect_ex[family == AF_INET6 ? 1 : 0];
    if (fn == nullptr) {
      GUID guid = WSAID_CONNECTEX;
      DWORD bytes = 0;
      if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid,
                   &fn, sizeof fn, &bytes, nullptr, nullptr) != 0) {
        fn = nullptr;
      }
    }
    return fn;
  }

  // Turns a dequeued completion into its outcome; an abandoned Op is only
  // freed.
  void finish(OVERLAPPED* ov, std::vector<Done>* done) {
    Op* op = CONTAINING_RECORD(ov, Op, Ov);
    if (op->Abandoned || done == nullptr) {
      if (op->Abandoned) --abandoned;
      delete op;
      return;
    }
    DWORD bytes = 0;
    DWORD flags = 0;
    Done d{op->Id};
    if (!WSAGetOverlappedResult(op->Socket, &op->Ov, &bytes, FALSE, &flags)) {
      d.Code = WSAGetLastError();
      d.Error = "connect: " + SocketErrorText(d.Code);
    }
    closeSocket(op->Socket);
    ops.erase(op->Id);
    done->push_back(std::move(d));
    delete op;
  }
};

// Sockets are never handed over here: the Windows HTTP transport is WinHTTP's.
Connector::Connector(bool /*hand_over*/) : impl_(std::make_unique<Impl>()) {
  impl_->error = SocketStartupError();
  if (!impl_->error.empty()) return;
  impl_->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (impl_->port == nullptr) {
    impl_->error = "CreateIoCompletionPort: " + SocketErrorText(GetLastError());
  }
}

Connector::~Connector() {
  for (auto& [id, op] : impl_->ops) {
    closesocket(op->Socket);  // the connect completes as aborted
    op->Abandoned = true;
    ++impl_->abandoned;
  }
  impl_->ops.clear();
  if (impl_->port == nullptr) return;
  ULONGLONG end = GetTickCount64() + kDrainMs;
  while (impl_->abandoned > 0) {
    ULONGLONG now = GetTickCount64();
    if (now >= end) return;  // leave the rest, and the port, to the process
    OVERLAPPED_ENTRY entries[64];
    ULONG n = 0;
    if (!GetQueuedCompletionStatusEx(impl_->port, entries, 64, &n,
                                     static_cast<DWORD>(end - now), FALSE)) {
      continue;
    }
    for (ULONG i = 0; i < n; ++i) {
      if (entries[i].lpOverlapped != nullptr) {
        impl_->finish(entries[i].lpOverlapped, nullptr);
      }
    }
  }
  CloseHandle(impl_->port);
}

const std::string& Connector::StartupError() const { return impl_->error; }

int Connector::PeakSockets() const { return impl_->peak; }

std::optional<Connector::Done> Connector::Start(int id, const SockAddr& addr) {
  SOCKET s = WSASocketW(addr.Family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    return Done{id, "socket: " + SocketErrorText(WSAGetLastError())};
  impl_->peak = std::max(impl_->peak, ++impl_->open);
  auto fail = [&](const char* op, int code) {
    impl_->closeSocket(s);
    return Done{id, std::string(op) + ": " + SocketErrorText(code)};
  };
  // ConnectEx wants a bound socket: any local address of the family.
  sockaddr_storage local{};
  local.ss_family = static_cast<ADDRESS_FAMILY>(addr.Family);
  int local_len =
      addr.Family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
    return fail("bind", WSAGetLastError());
  }
  LPFN_CONNECTEX connect_ex = impl_->connectEx(s, addr.Family);
  if (connect_ex == nullptr) return fail("WSAIoctl", WSAGetLastError());
  if (CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), impl_->port, 0, 0) ==
      nullptr) {
    return fail("CreateIoCompletionPort", static_cast<int>(GetLastError()));
  }
  Op* op = new Op;
  op->Socket = s;
  op->Id = id;
  if (!connect_ex(s, reinterpret_cast<const sockaddr*>(addr.Storage), addr.Len,
                  nullptr, 0, nullptr, &op->Ov)) {
    int code = WSAGetLastError();
    if (code != ERROR_IO_PENDING) {
      delete op;  // no completion is queued for a call that failed
      Done d = fail("connect", code);
      d.Code = code;
      return d;
    }
  }
  // Pending or done at once, the outcome arrives on the port.
  impl_->ops[id] = op;
  return std::nullopt;
}

void Connector::Cancel(int id) {
  auto it = impl_->ops.find(id);
  if (it == impl_->ops.end()) return;
  Op* op = it->second;
  impl_->closeSocket(op->Socket);
  op->Abandoned = true;
  ++impl_->abandoned;
  impl_->ops.erase(it);
}

void Connector::Wait(Deadline deadline, std::vector<Done>* done) {
  OVERLAPPED_ENTRY entries[64];
  ULONG n = 0;
  if (!GetQueuedCompletionStatusEx(impl_->port, entries, 64, &n,
                                   static_cast<DWORD>(RemainingMs(deadline)),
                                   FALSE)) {
    return;  // timed out
  }
  for (ULONG i = 0; i < n; ++i) {
    if (entries[i].lpOverlapped == nullptr) {
      impl_->wake_queued = false;
    } else {
      impl_->finish(entries[i].lpOverlapped, done);
    }
  }
}

void Connector::Wake() {
  if (impl_->wake_queued.exchange(true)) return;
  PostQueuedCompletionStatus(impl_->port, 0, 0, nullptr);
}

}  // namespace quorin::net::internal
