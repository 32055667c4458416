// The Windows handles for ScopedHandle: kernel handles (files, processes,
// pipes, where both NULL and INVALID_HANDLE_VALUE hold nothing), Winsock
// sockets, loaded modules, and the GDI objects of the updater's window.
// GetLastError / WSAGetLastError tell why a close failed.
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

struct ModuleTraits {
  using Handle = HMODULE;
  static HMODULE invalid() { return nullptr; }
  static bool isValid(HMODULE m) { return m != nullptr; }
  static bool close(HMODULE m) { return ::FreeLibrary(m) != 0; }
};

// A GDI object made by a Create... call (a font, a brush). Deleting a stock
// object is a no-op for the system, so a stock fallback may be held too.
template <class Object>
struct GdiObjectTraits {
  using Handle = Object;
  static Object invalid() { return nullptr; }
  static bool isValid(Object o) { return o != nullptr; }
  static bool close(Object o) { return ::DeleteObject(o) != 0; }
};

// The screen's device context, from GetDC(nullptr).
struct ScreenDcTraits {
  using Handle = HDC;
  static HDC invalid() { return nullptr; }
  static bool isValid(HDC dc) { return dc != nullptr; }
  static bool close(HDC dc) { return ::ReleaseDC(nullptr, dc) == 1; }
};

using ScopedWinHandle = ScopedHandle<WinHandleTraits>;
using ScopedSocket = ScopedHandle<SocketTraits>;
using ScopedModule = ScopedHandle<ModuleTraits>;
using ScopedFont = ScopedHandle<GdiObjectTraits<HFONT>>;
using ScopedScreenDc = ScopedHandle<ScreenDcTraits>;

}  // namespace base
