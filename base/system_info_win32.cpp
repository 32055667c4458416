#include <windows.h>

#include <cstdio>

#include "base/cmdline.h"
#include "base/format.h"
#include "base/system_info.h"
#include "base/win_string.h"

namespace base {

namespace {

std::string messageText(DWORD code, DWORD language) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, language, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return "";
  std::wstring text(buf, n);
  LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  return narrow(text);
}

}  // namespace

std::string systemErrorText(uint32_t code) {
  // US English first, so texts that callers compare or log do not depend on
  // the user's language; the system's default where English is missing.
  std::string text = messageText(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = messageText(code, 0);
  if (text.empty()) text = format("system error %d", code);
  return text;
}

uint32_t lastSystemError() { return GetLastError(); }

Result<std::string> executablePath() {
  // Paths may be longer than MAX_PATH: grow until the name fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {"", Error::FromSystem(GetLastError(), "GetModuleFileName: ")};
    if (n < buf.size()) {
      buf.resize(n);
      return {narrow(buf), Error()};
    }
    if (buf.size() >= 32768) return {"", Error::New("GetModuleFileName: path too long")};
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> processArguments() {
  // Our own splitter, which follows CommandLineToArgvW: that one lives in
  // shell32, whose import loads user32 and gdi32, and a console program with
  // those loaded never gets the log-off and shut-down console events.
  return splitWindowsCommandLine(narrow(GetCommandLineW()));
}

Result<std::string> currentDirectory() {
  DWORD need = GetCurrentDirectoryW(0, nullptr);
  if (need == 0) return {"", Error::FromSystem(GetLastError(), "GetCurrentDirectory: ")};
  std::wstring buf(need, L'\0');
  DWORD n = GetCurrentDirectoryW(need, buf.data());
  if (n == 0 || n >= need) return {"", Error::FromSystem(GetLastError(), "GetCurrentDirectory: ")};
  buf.resize(n);
  return {narrow(buf), Error()};
}

std::string getEnv(const std::string& name, bool* found) {
  std::wstring wname = widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD need = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (need == 0) {
    // 0 is both "missing" and, for an empty value, "needs one unit".
    if (found) *found = GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    return "";
  }
  std::wstring buf(need, L'\0');
  DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), need);
  if (n >= need) n = 0;  // changed between the two calls: treat as empty
  buf.resize(n);
  if (found) *found = true;
  return narrow(buf);
}

std::string localTimeText(char dateSep) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u%c%02u%c%02u %02u:%02u:%02u", t.wYear, dateSep, t.wMonth,
                dateSep, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return buf;
}

}  // namespace base
