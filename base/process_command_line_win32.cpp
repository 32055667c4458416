// Another process's command line on Windows. Windows 8.1 and later give it
// to a handle with the limited query right (ProcessCommandLineInformation),
// which is granted for elevated processes and those of other users too.
// Windows 7 and 8, and Wine 8, refuse that information class; there it is
// read from the process's parameters block through its PEB, which needs
// the right to read the process's memory as well.
#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <vector>

#include "base/cmdline.h"
#include "base/handle_traits_win32.h"
#include "base/process_command_line.h"
#include "base/win_string.h"

namespace base {

namespace {

// Not named by the SDK headers of every toolchain.
constexpr PROCESSINFOCLASS kProcessCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);

using QueryInformationProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

QueryInformationProcess queryInformationProcess() {
  static const auto query = reinterpret_cast<QueryInformationProcess>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return query;
}

std::optional<uint64_t> startOf(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// Through the information class: a UNICODE_STRING followed by its text.
std::optional<std::wstring> fromInformationClass(HANDLE process) {
  QueryInformationProcess query = queryInformationProcess();
  if (!query) return std::nullopt;
  std::vector<unsigned char> buffer(4096);
  for (int attempt = 0; attempt < 3; ++attempt) {
    ULONG needed = 0;
    NTSTATUS status = query(process, kProcessCommandLineInformation, buffer.data(),
                            static_cast<ULONG>(buffer.size()), &needed);
    if (status >= 0) {
      const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
      if (!text->Buffer || text->Length == 0) return std::wstring();
      return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
    }
    // STATUS_INFO_LENGTH_MISMATCH, STATUS_BUFFER_TOO_SMALL,
    // STATUS_BUFFER_OVERFLOW: `needed` says how much.
    const auto code = static_cast<uint32_t>(status);
    const bool tooSmall = code == 0xC0000004 || code == 0xC0000023 || code == 0x80000005;
    if (!tooSmall || needed <= buffer.size()) return std::nullopt;
    buffer.resize(needed);
  }
  return std::nullopt;
}

bool readMemory(HANDLE process, const void* address, void* out, size_t size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, address, out, size, &got) && got == size;
}

// Through the PEB: its ProcessParameters, their CommandLine. A 32-bit
// process under WOW64 has a 64-bit PEB and parameters block beside its
// 32-bit ones, and the command line is in both.
std::optional<std::wstring> fromParameters(HANDLE process) {
  QueryInformationProcess query = queryInformationProcess();
  if (!query) return std::nullopt;
  PROCESS_BASIC_INFORMATION basic{};
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 || !basic.PebBaseAddress)
    return std::nullopt;
  const auto* peb = reinterpret_cast<const unsigned char*>(basic.PebBaseAddress);
  RTL_USER_PROCESS_PARAMETERS* parameters = nullptr;
  if (!readMemory(process, peb + offsetof(PEB, ProcessParameters), &parameters, sizeof parameters) || !parameters)
    return std::nullopt;
  UNICODE_STRING text{};
  const auto* params = reinterpret_cast<const unsigned char*>(parameters);
  if (!readMemory(process, params + offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine), &text, sizeof text))
    return std::nullopt;
  std::wstring out(text.Length / sizeof(wchar_t), L'\0');
  if (!out.empty() && !readMemory(process, text.Buffer, out.data(), text.Length)) return std::nullopt;
  return out;
}

// Where the x64 system keeps them.
static_assert(offsetof(PEB, ProcessParameters) == 0x20);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine) == 0x70);

}  // namespace

ProcessCommandLine processCommandLine(int pid) {
  ProcessCommandLine result;
  if (pid <= 0) return result;
  const DWORD id = static_cast<DWORD>(pid);
  // The limited right is granted for processes of other users and of higher
  // integrity too, where fuller rights are not.
  ScopedWinHandle limited(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  if (!limited) return result;
  result.started = startOf(limited.get());
  std::optional<std::wstring> text = fromInformationClass(limited.get());
  if (!text) {
    // The first handle, still open, keeps the id from going to another
    // process meanwhile.
    ScopedWinHandle reading(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, id));
    if (reading) text = fromParameters(reading.get());
  }
  if (text) result.arguments = splitWindowsCommandLine(narrow(*text));
  return result;
}

}  // namespace base
