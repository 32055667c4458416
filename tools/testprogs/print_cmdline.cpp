// Prints the arguments of another running process, one per line in UTF-8,
// as the system's own parser (CommandLineToArgvW) splits that process's
// command line, read from its process parameters. The only argument is the
// process id. Exit code 1 when the process cannot be read.
#include <winternl.h>

#include "testprog.h"

namespace {

bool readMemory(HANDLE process, const void* address, void* out, size_t size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, address, out, size, &got) && got == size;
}

// The command line from the process's PEB, or false.
bool commandLineOf(DWORD pid, std::wstring* out) {
  base::ScopedWinHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process) return false;
  PROCESS_BASIC_INFORMATION basic{};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  bool ok =
      NtQueryInformationProcess(process.get(), ProcessBasicInformation, &basic, sizeof basic, nullptr) == 0 &&
      readMemory(process.get(), basic.PebBaseAddress, &peb, sizeof peb) &&
      readMemory(process.get(), peb.ProcessParameters, &params, sizeof params);
  if (ok) {
    out->assign(params.CommandLine.Length / sizeof(wchar_t), L'\0');
    ok = readMemory(process.get(), params.CommandLine.Buffer, out->data(), params.CommandLine.Length);
  }
  return ok;
}

}  // namespace

int wmain() {
  using namespace testprog;
  std::vector<std::wstring> args = arguments();
  if (args.size() != 2) return 2;
  std::wstring commandLine;
  if (!commandLineOf(static_cast<DWORD>(_wtoi(args[1].c_str())), &commandLine)) return 1;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(commandLine.c_str(), &count);
  std::string out;
  for (int i = 0; argv && i < count; ++i) out += utf8(argv[i]) + "\n";
  LocalFree(argv);
  writeOut(out);
  return 0;
}
