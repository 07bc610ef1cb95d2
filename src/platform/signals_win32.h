// The console control handler behind signals::Subscription on Windows,
// exposed for its tests.
#ifndef QUORIN_PLATFORM_SIGNALS_WIN32_H_
#define QUORIN_PLATFORM_SIGNALS_WIN32_H_

#include <windows.h>

namespace quorin::signals::internal {

// What the handler does with a console control event (CTRL_C_EVENT, ...):
// TRUE when it took the event, FALSE to leave it to the next handler.
BOOL WINAPI OnConsoleEvent(DWORD event);

}  // namespace quorin::signals::internal

#endif  // QUORIN_PLATFORM_SIGNALS_WIN32_H_
