// The helper that scheduleUpdaterReplacement starts, run for real in
// PowerShell 7 on real files (see testing/self_update_pwsh.h).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/system_info.h"
#include "testing/files.h"
#include "testing/locations.h"
#include "testing/self_update_pwsh.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using testsupport::exists;
using testsupport::idWithoutProcess;
using testsupport::ParentStandIn;
using testsupport::PwshHelperTest;
using testsupport::readFile;
using testsupport::ScopedEnv;
using testsupport::writeFile;

// The arguments of a running process, program first.
std::vector<std::string> commandLineOf(int pid) {
  std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

TEST_F(PwshHelperTest, ReplacesAnExistingUpdater) {
  // Every character the script language reads as a single quote, "$" and
  // "`" (plain characters in a single-quoted literal), CJK and spaces.
  for (const std::string folder : {"app", "Bob's \u2018single\u2019 \u201Alow\u201B $HOME `t 应用 目录"}) {
    SCOPED_TRACE(folder);
    useAppFolder(folder);
    writeFile(app + "/updater.exe", "old updater");
    writeFile(app + "/updater.exe.7.pending", "new updater");
    const std::string before = base::localTimeText();
    // No process has the parent's id: the helper goes on without waiting.
    int helper = schedule(app + "/updater.exe.7.pending", app + "/updater.exe", idWithoutProcess());
    EXPECT_EQ(waitForHelper(helper), 0);
    EXPECT_EQ(readFile(app + "/updater.exe"), "new updater");
    EXPECT_FALSE(exists(app + "/updater.exe.7.pending"));
    expectHelperLine("updater_self_update_complete", before);
  }
}

TEST_F(PwshHelperTest, MovesTheStagedFileWhenThereIsNoTarget) {
  writeFile(app + "/updater.exe.7.pending", "new updater");
  // A relative staged path beside an absolute target: both made absolute.
  const auto savedCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string before = base::localTimeText();
  int helper = schedule("app\\updater.exe.7.pending", app + "/updater.exe", idWithoutProcess());
  std::filesystem::current_path(savedCwd);
  EXPECT_EQ(waitForHelper(helper), 0);
  EXPECT_EQ(readFile(app + "/updater.exe"), "new updater");
  EXPECT_FALSE(exists(app + "/updater.exe.7.pending"));
  expectHelperLine("updater_self_update_complete", before);
  EXPECT_NE(readFile(app + "/updater.log")
                .find(base::format("] [UpdateDiag] updater_self_update_scheduled target=%q helperPID=%d\n",
                                   base::fullPath(app + "/updater.exe").value, helper)),
            std::string::npos);
}

// The state letter and the CPU time (clock ticks) of a process from
// /proc/PID/stat; state 0 when there is no such process.
struct ProcStat {
  char state = 0;
  int parent = 0;
  long long cpuTicks = 0;
};
ProcStat procStat(int pid) {
  // Read without readFile: any process of the machine may end between the
  // listing of /proc and this read, which is no failure of the test.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // "pid (comm) S ppid ...": comm may hold anything, so read after the last ")".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return {};
  std::vector<std::string> fields;
  for (size_t at = close + 2; at < stat.size();) {
    size_t end = stat.find(' ', at);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(at, end - at));
    at = end + 1;
  }
  // fields[0] is the state; utime and stime are the 14th and 15th fields
  // of the whole line, so 11 and 12 here.
  if (fields.size() < 13) return {};
  return {fields[0][0], std::stoi(fields[1]), std::stoll(fields[11]) + std::stoll(fields[12])};
}

// The CPU time of `pid` and of every process below it: the pwsh that PATH
// finds may be a launcher that runs the real one as its child.
long long treeCpuTicks(int pid) {
  std::map<int, std::vector<int>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int p = std::stoi(name);
    children[procStat(p).parent].push_back(p);
  }
  long long ticks = 0;
  std::vector<int> todo = {pid};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    ticks += procStat(p).cpuTicks;
    for (int child : children[p]) todo.push_back(child);
  }
  return ticks;
}

bool running(int pid) {
  const char state = procStat(pid).state;
  return state != 0 && state != 'Z' && state != 'X';
}

// Waits until `pid` (with its children) has worked and then used no CPU
// for a second: pwsh has started and run its script up to a wait (a slow
// start, even one that sleeps before pwsh runs, is waited out). Returns
// false when it ended or `limit` passed.
bool waitUntilIdle(int pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  long long last = 0;
  int quiet = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running(pid)) return false;
    const long long now = treeCpuTicks(pid);
    quiet = now > 0 && now == last ? quiet + 1 : 0;
    if (quiet >= 10) return true;
    last = now;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_F(PwshHelperTest, WaitsForTheUpdaterToExit) {
  writeFile(app + "/updater.exe", "old updater");
  writeFile(app + "/updater.exe.7.pending", "new updater");
  std::string targetWhenTheUpdaterEnded;
  std::atomic<int> helper{0};
  std::atomic<bool> ended{false}, helperRanWhenTheUpdaterEnded{false};
  // The stand-in lives until it is ended below, once the helper has
  // started and gone quiet; the minute is only a bound.
  ParentStandIn updater(60s, [&] {
    helperRanWhenTheUpdaterEnded = running(helper);
    targetWhenTheUpdaterEnded = readFile(app + "/updater.exe");
    ended = true;
  });
  const std::string before = base::localTimeText();
  helper = schedule(app + "/updater.exe.7.pending", app + "/updater.exe", updater.pid());
  ASSERT_GT(helper, 0);

  // The helper process itself: exactly the six arguments, in the folder.
  std::vector<std::string> args = commandLineOf(helper);
  ASSERT_EQ(args.size(), 7u);
  const std::vector<std::string> options = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                            "-EncodedCommand"};
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end() - 1), options);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(helper) + "/cwd").string(), app);

  // However long pwsh takes to start, the updater ends only after the
  // helper has got as far as its wait: a helper that did not wait would
  // have replaced the file by then.
  EXPECT_TRUE(waitUntilIdle(helper, 60s)) << "the helper ended, or did not settle within a minute";
  EXPECT_EQ(readFile(app + "/updater.exe"), "old updater") << "replaced while the updater still ran";
  updater.end();

  EXPECT_EQ(waitForHelper(helper), 0);
  ASSERT_TRUE(ended) << "the helper ended before the updater";
  EXPECT_TRUE(helperRanWhenTheUpdaterEnded) << "the helper was not waiting when the updater ended";
  EXPECT_EQ(targetWhenTheUpdaterEnded, "old updater");
  EXPECT_EQ(readFile(app + "/updater.exe"), "new updater");
  EXPECT_FALSE(exists(app + "/updater.exe.7.pending"));
  expectHelperLine("updater_self_update_complete", before);
}

// Makes every replacement of `target` fail: the immutable flag for root,
// whom permissions do not stop; a read-only folder for anyone else.
void makeUnreplaceable(const std::string& target) {
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(base::directoryOf(target).c_str(), 0555), 0) << std::strerror(errno);
    return;
  }
  ASSERT_EQ(testsupport::setImmutable(target, true), "")
      << "the file system of the temporary folder must allow immutable files";
}

TEST_F(PwshHelperTest, GivesUpWhenTheTargetCannotBeReplaced) {
  writeFile(app + "/updater.exe", "old updater");
  writeFile(app + "/updater.exe.7.pending", "new updater");
  makeUnreplaceable(app + "/updater.exe");
  const std::string before = base::localTimeText();
  const auto start = std::chrono::steady_clock::now();
  int helper = schedule(app + "/updater.exe.7.pending", app + "/updater.exe", idWithoutProcess());
  EXPECT_EQ(waitForHelper(helper), 1);
  // 50 attempts with 49 pauses of 100 ms between them.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
  EXPECT_EQ(readFile(app + "/updater.exe"), "old updater");
  EXPECT_EQ(readFile(app + "/updater.exe.7.pending"), "new updater");
  // PowerShell's wording around the last attempt's .NET error.
  expectHelperLine("updater_self_update_failed Exception calling \"Replace\" with \"3\" argument(s): "
                   "\"Access to the path is denied.\"",
                   before);
}

// What pwsh prints for `command`, run in this process's environment.
std::string pwshSays(const std::string& command) {
  base::ProcessOptions o;
  o.argv = {testsupport::pwshPath(), "-NoProfile", "-NonInteractive", "-Command", command};
  o.output = base::OutputMode::CaptureMerged;
  o.timeLimit = std::chrono::milliseconds(60000);
  auto r = base::runProcess(o);
  if (!r.ok()) return "pwsh failed: " + r.err.message();
  return r.value.output;
}

TEST_F(PwshHelperTest, StampsItsLinesTheSameUnderAnyCulture) {
  // Thai counts Buddhist years (2569 for 2026); Finnish separates the time
  // with ".". Each culture must first show that shape inside pwsh: without
  // it (no ICU, invariant globalisation) the case would prove nothing.
  struct Case {
    const char* locale;
    const char* shown;  // 2026-01-02 13:04:05 in the culture's own form
  };
  for (const Case& c :
       {Case{"th_TH.UTF-8", "th-TH 2/1/2569 13:04:05"}, Case{"fi_FI.UTF-8", "fi-FI 2.1.2026 13.04.05"}}) {
    const char* locale = c.locale;
    SCOPED_TRACE(locale);
    useAppFolder(locale);
    writeFile(app + "/updater.exe", "old updater");
    writeFile(app + "/updater.exe.7.pending", "new updater");
    ScopedEnv lang("LANG", locale), all("LC_ALL", locale);
    ASSERT_EQ(pwshSays("[cultureinfo]::CurrentCulture.Name + ' ' + [DateTime]::new(2026, 1, 2, 13, 4, 5).ToString()"),
              std::string(c.shown) + "\n");
    const std::string before = base::localTimeText();
    int helper = schedule(app + "/updater.exe.7.pending", app + "/updater.exe", idWithoutProcess());
    EXPECT_EQ(waitForHelper(helper), 0);
    expectHelperLine("updater_self_update_complete", before);
  }
}

}  // namespace
}  // namespace updater
