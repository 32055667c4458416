// Stands in for a scanner, indexer or sync client that opens every file it
// is told was written, for a moment after the writer let go of it: it
// watches a folder and everything below it for files added, written or
// renamed into place, and opens each such file in turn, reading, without
// delete sharing (so that it can be neither moved nor replaced meanwhile),
// for HOLD_MS milliseconds. Notifications queue up while it holds a file.
//
// Writes "watching" to %HOLD_NEW_FILES_LOG% once it watches, then after each
// file "held N missed M": files held so far, and names it could no longer
// open (moved or removed before their turn). Runs until killed.
//
// Usage: hold_new_files.exe FOLDER HOLD_MS
#include <deque>
#include <mutex>
#include <set>
#include <condition_variable>
#include <thread>

#include "testprog.h"

namespace {

std::mutex mutex;
std::condition_variable queued;
std::deque<std::wstring> names;  // in the order they were reported
std::set<std::wstring> pending;  // queued and not yet taken: each once

void report(const std::wstring& log, const std::string& line) {
  base::ScopedWinHandle h(CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (h) WriteFile(h.get(), line.data(), (DWORD)line.size(), &written, nullptr);
}

void hold(const std::wstring& log, DWORD holdMs) {
  unsigned held = 0, missed = 0;
  for (;;) {
    std::wstring path;
    {
      std::unique_lock<std::mutex> lock(mutex);
      queued.wait(lock, [] { return !names.empty(); });
      path = names.front();
      names.pop_front();
      pending.erase(path);
    }
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    base::ScopedWinHandle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
      ++missed;
    } else {
      ++held;
      Sleep(holdMs);
    }
    report(log, "held " + std::to_string(held) + " missed " + std::to_string(missed) + "\n");
  }
}

}  // namespace

int wmain() {
  using namespace testprog;
  std::vector<std::wstring> args = arguments();
  if (args.size() != 3) return 2;
  const std::wstring folder = args[1];
  const DWORD holdMs = static_cast<DWORD>(_wtoi(args[2].c_str()));
  const std::wstring log = envOr(L"HOLD_NEW_FILES_LOG", folderOf(ownPath()) + L"\\hold_new_files.txt");
  base::ScopedWinHandle dir(CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir) return 1;
  std::thread(hold, log, holdMs).detach();
  report(log, "watching\n");
  // Large enough that a burst of thousands of names is not lost.
  std::vector<DWORD> buffer(256 * 1024 / sizeof(DWORD));
  const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
  for (;;) {
    DWORD got = 0;
    if (!ReadDirectoryChangesW(dir.get(), buffer.data(), (DWORD)(buffer.size() * sizeof(DWORD)), TRUE, filter, &got,
                               nullptr, nullptr)) {
      return 1;
    }
    auto* p = reinterpret_cast<const char*>(buffer.data());
    for (DWORD offset = 0; got > 0;) {
      auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(p + offset);
      if (info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_MODIFIED ||
          info->Action == FILE_ACTION_RENAMED_NEW_NAME) {
        std::wstring path = folder + L"\\" + std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
        std::lock_guard<std::mutex> lock(mutex);
        if (pending.insert(path).second) {
          names.push_back(path);
          queued.notify_one();
        }
      }
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }
}
