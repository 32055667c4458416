#include "base/process_start.h"

#include "base/handle_traits_win32.h"

namespace base {

std::optional<uint64_t> processStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  // The limited right is granted for processes of other users and of higher
  // integrity too, where fuller rights are not.
  ScopedWinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

}  // namespace base
