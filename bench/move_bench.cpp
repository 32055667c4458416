// The floor of an update's downtime: COUNT bare replacing moves, each of a
// written and closed file over an old one beside it (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING), in FOLDERS folders below FOLDER. Makes the old
// files and the new ones first, then times the moves alone and prints the
// seconds. For bench/run.sh, under Wine, beside the updater's downtime.
//
//   move_bench.exe FOLDER COUNT FOLDERS SIZE
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

bool writeFile(const std::wstring& path, const std::string& data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
  return CloseHandle(h) && ok;
}

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc != 5) {
    std::fprintf(stderr, "usage: move_bench.exe FOLDER COUNT FOLDERS SIZE\n");
    return 2;
  }
  const std::wstring root = argv[1];
  const int count = _wtoi(argv[2]), folders = _wtoi(argv[3]);
  const size_t size = static_cast<size_t>(_wtoi(argv[4]));
  std::vector<std::wstring> targets;
  for (int f = 0; f < folders; ++f) CreateDirectoryW((root + L"\\d" + std::to_wstring(f)).c_str(), nullptr);
  for (int i = 0; i < count; ++i) {
    std::wstring target = root + L"\\d" + std::to_wstring(i % folders) + L"\\f" + std::to_wstring(i) + L".dat";
    if (!writeFile(target, std::string(size, 'o')) || !writeFile(target + L".tmp", std::string(size, 'n'))) {
      std::fprintf(stderr, "writing the files failed: %lu\n", GetLastError());
      return 1;
    }
    targets.push_back(target);
  }
  const auto start = std::chrono::steady_clock::now();
  for (const std::wstring& target : targets) {
    if (!MoveFileExW((target + L".tmp").c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      std::fprintf(stderr, "move failed: %lu\n", GetLastError());
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", took.count());
  return 0;
}
