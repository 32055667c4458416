// The Windows handles for ScopedHandle: kernel handles (files, processes,
// pipes, where both NULL and INVALID_HANDLE_VALUE hold nothing) and Winsock
// sockets. GetLastError / WSAGetLastError tell why a close failed.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "base/scoped_handle.h"

namespace base {

struct WinHandleTraits {
  using Handle = HANDLE;
  static HANDLE invalid() { return nullptr; }
  static bool isValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static bool close(HANDLE h) { return ::CloseHandle(h) != 0; }
};

struct SocketTraits {
  using Handle = SOCKET;
  static SOCKET invalid() { return INVALID_SOCKET; }
  static bool isValid(SOCKET s) { return s != INVALID_SOCKET; }
  static bool close(SOCKET s) { return ::closesocket(s) == 0; }
};

using ScopedWinHandle = ScopedHandle<WinHandleTraits>;
using ScopedSocket = ScopedHandle<SocketTraits>;

}  // namespace base
