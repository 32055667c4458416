// Running the self-replacement helper for real, in PowerShell 7 (pwsh).
//
// scheduleUpdaterReplacement starts "powershell.exe" found on PATH; the
// fixture puts a folder first on PATH that holds a link of that name to
// pwsh, so the helper gets exactly the updater's arguments, working folder
// and environment. The helper is started detached (it outlives the updater),
// so this process makes itself the subreaper of its descendants: the helper
// is then its child, and its exit code can be read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/environment.h"
#include "testing/files.h"
#include "testing/locations.h"
#include "testing/scratch_dir.h"

namespace testsupport {

// pwsh first on PATH as "powershell.exe", this process as the reaper of
// the helpers it starts, and the application folder "app" with the
// updater's log open.
class PwshHelperTest : public ::testing::Test {
 protected:
  void SetUp() override;     // fails the test when pwsh cannot be had
  void TearDown() override;

  // Makes the folder `name` inside the scratch folder the application
  // folder, with its updater.log open in this process as the updater's own.
  void useAppFolder(const std::string& name);

  // Schedules the replacement and returns the helper's process id, read
  // from the updater's log line.
  int schedule(const std::string& stagedPath, const std::string& targetPath, int parentPID);

  // Waits for the helper to end and returns its exit code; after `limit`
  // the test fails and -1 is returned (TearDown ends the helper).
  int waitForHelper(int pid, std::chrono::seconds limit = std::chrono::seconds(60));

  // Everything in the log after the updater's "scheduled" line.
  std::string helperOutput() const;

  // Checks that the helper appended exactly one line "[time] [UpdateDiag]
  // <message>" ending in CR LF, its time in the updater's own format and
  // between `notBefore` and now (so in the Gregorian calendar of the local
  // clock).
  void expectHelperLine(const std::string& message, const std::string& notBefore) const;

  ScratchDir dir;
  std::string app;  // the application folder

 private:
  std::optional<ScopedEnv> path_;
  std::vector<int> helpers_;  // started and not yet waited for
};

// A process id with no process behind it: that of a child that has ended.
int idWithoutProcess();

// A child process standing in for the running updater: it lives until
// `lifetime` has passed or end() is called. `onExit` runs on a watcher
// thread as soon as the process has ended (and been reaped).
class ParentStandIn {
 public:
  ParentStandIn(std::chrono::seconds lifetime, std::function<void()> onExit = {});
  ~ParentStandIn();  // ends the process and joins the watcher
  ParentStandIn(const ParentStandIn&) = delete;
  ParentStandIn& operator=(const ParentStandIn&) = delete;

  int pid() const { return pid_; }
  void end();

 private:
  int pid_ = 0;
  std::function<void()> onExit_;
  std::mutex mutex_;
  bool reaped_ = false;
  std::thread watcher_;
};

}  // namespace testsupport
