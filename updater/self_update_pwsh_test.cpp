// The helper that scheduleUpdaterReplacement starts, run for real in
// PowerShell 7 on real files (see testing/self_update_pwsh.h).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/system_info.h"
#include "testing/files.h"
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

TEST_F(PwshHelperTest, WaitsForTheUpdaterToExit) {
  writeFile(app + "/updater.exe", "old updater");
  writeFile(app + "/updater.exe.7.pending", "new updater");
  std::string targetWhenTheUpdaterEnded;
  std::atomic<bool> ended{false};
  ParentStandIn updater(8s, [&] {
    targetWhenTheUpdaterEnded = readFile(app + "/updater.exe");
    ended = true;
  });
  const std::string before = base::localTimeText();
  int helper = schedule(app + "/updater.exe.7.pending", app + "/updater.exe", updater.pid());
  ASSERT_GT(helper, 0);

  // The helper process itself: exactly the six arguments, in the folder.
  std::vector<std::string> args = commandLineOf(helper);
  ASSERT_EQ(args.size(), 7u);
  const std::vector<std::string> options = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                            "-EncodedCommand"};
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end() - 1), options);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(helper) + "/cwd").string(), app);

  EXPECT_EQ(waitForHelper(helper), 0);
  ASSERT_TRUE(ended) << "the helper ended before the updater";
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

TEST_F(PwshHelperTest, StampsItsLinesTheSameUnderAnyCulture) {
  // Thai counts Buddhist years (2569 for 2026); Finnish separates the time
  // with ".".
  for (const char* locale : {"th_TH.UTF-8", "fi_FI.UTF-8"}) {
    SCOPED_TRACE(locale);
    useAppFolder(locale);
    writeFile(app + "/updater.exe", "old updater");
    writeFile(app + "/updater.exe.7.pending", "new updater");
    ScopedEnv lang("LANG", locale), all("LC_ALL", locale);
    const std::string before = base::localTimeText();
    int helper = schedule(app + "/updater.exe.7.pending", app + "/updater.exe", idWithoutProcess());
    EXPECT_EQ(waitForHelper(helper), 0);
    expectHelperLine("updater_self_update_complete", before);
  }
}

}  // namespace
}  // namespace updater
