// Small Win32 helpers shared by the test programs. The programs stand in for
// real ones (the application, a program holding a file) in end-to-end tests,
// so they use nothing but the Win32 API.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/handle_traits_win32.h"

namespace testprog {

inline std::string utf8(const std::wstring& w) {
  if (w.empty()) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), out.data(), n, nullptr, nullptr);
  return out;
}

// The arguments exactly as the system's parser splits this process's
// command line, program first.
inline std::vector<std::wstring> arguments() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> out;
  for (int i = 0; argv && i < count; ++i) out.push_back(argv[i]);
  LocalFree(argv);
  return out;
}

inline std::wstring ownPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), (DWORD)buf.size());
  buf.resize(n);
  return buf;
}

inline std::wstring folderOf(const std::wstring& path) {
  size_t pos = path.find_last_of(L"\\/");
  return pos == std::wstring::npos ? L"." : path.substr(0, pos);
}

// The value of an environment variable, or `fallback` when it is unset or
// empty.
inline std::wstring envOr(const wchar_t* name, const std::wstring& fallback) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n == 0 || n >= 32768 ? fallback : std::wstring(buf, n);
}

// Appends `line` in one write; the file is shared so that several
// processes can record into it at once.
inline bool appendLine(const std::wstring& path, const std::string& line) {
  base::ScopedWinHandle h(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return false;
  std::string data = line + "\n";
  DWORD written = 0;
  BOOL ok = WriteFile(h.get(), data.data(), (DWORD)data.size(), &written, nullptr);
  return ok && written == data.size();
}

// Writes raw bytes to standard output: no newline translation.
inline void writeOut(const std::string& bytes) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(out, bytes.data() + done, (DWORD)(bytes.size() - done), &n, nullptr) || n == 0) return;
    done += n;
  }
}

}  // namespace testprog
